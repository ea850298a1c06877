/*
 * Pins the exact wording of the image import errors and which failures count as a cancellation.
 * The cases whose sentence has a fixed shape share one table, while outOfSpace has a test of its
 * own because two parts of its sentence come and go. A change to a message in the factories has to
 * be made here too.
 */
#include "service/images/image_import_error.h"

#include <gtest/gtest.h>

namespace corvane::service {
namespace {

TEST(ImageImportError, MessagesOfEveryCase) {
    // A new error code isn't picked up by itself: it needs a row here, or a test of its own as
    // outOfSpace has.
    const struct {
        ImageImportError error;
        const char* text;
    } cases[] = {
        {ImageImportError::notDiskImage("notes.txt"),
         "notes.txt isn't a cloud image. Distributions publish these as qcow2 (.img, .qcow2) or raw (.raw, "
         "optionally .xz) disk images."},
        {ImageImportError::downloadFailed("HTTP 404 from example.test"), "Download failed: HTTP 404 from example.test"},
        {ImageImportError::checksumMismatch("a.img"),
         "a.img doesn't match the checksum its vendor published. It may be corrupt or tampered with; nothing was "
         "kept."},
        {ImageImportError::checksumUnavailable("a.img", "SHA256SUMS doesn't list it"),
         "Couldn't read the vendor's checksum for a.img: SHA256SUMS doesn't list it"},
        {ImageImportError::unknownImage("frobnicate"),
         "\"frobnicate\" isn't a template, an image in the catalogue (see: tarn images), a disk image file, or an "
         "https URL."},
        {ImageImportError::insecureRedirect("mirror.test"),
         "mirror.test sends the download to a plain-http address. Use a URL that stays on https, or a catalogue "
         "image (verified by checksum)."},
        {ImageImportError::cancelled(), "Cancelled. What was downloaded so far is kept for next time."},
    };
    // EXPECT_EQ doesn't end the test, so one run reports all the rows that differ.
    for (const auto& c : cases) EXPECT_EQ(c.error.localizedDescription(), c.text);
}

TEST(ImageImportError, OutOfSpaceComposesItsSentence) {
    // The four calls cover the combinations of the two variable parts: neither, both, only the
    // space needed, and only the bytes kept.
    EXPECT_EQ(ImageImportError::outOfSpace("a.img", "/data", std::nullopt, 0).localizedDescription(),
              "There isn't enough free space on /data to download a.img. Free some space, then try again.");
    // The curly quotes arrive with the volume's name; the factory adds none, which is why /data
    // stands bare in the other calls. Sizes count in thousands: 1,200,000,000 bytes become 1.2 GB.
    EXPECT_EQ(ImageImportError::outOfSpace("a.img", "\u201cData\u201d", 1'200'000'000, 5'000'000)
                  .localizedDescription(),
              "There isn't enough free space on \u201cData\u201d to download a.img. Free at least 1.2 GB, then try "
              "again; the download carries on from 5 MB.");
    EXPECT_EQ(ImageImportError::outOfSpace("a.img", "/data", 2'000, 0).localizedDescription(),
              "There isn't enough free space on /data to download a.img. Free at least 2 KB, then try again.");
    EXPECT_EQ(ImageImportError::outOfSpace("a.img", "/data", std::nullopt, 1'500).localizedDescription(),
              "There isn't enough free space on /data to download a.img. Free some space, then try again; the "
              "download carries on from 1.5 KB.");
}

TEST(ImageImportError, EmptyReferenceBeginsWithTwoQuotes) {
    EXPECT_EQ(ImageImportError::unknownImage("").localizedDescription().substr(0, 2), "\"\"");
}

TEST(ImageImportError, OnlyTheCancellationCountsAsCancelled) {
    EXPECT_TRUE(isImageImportCancellation(ImageImportError::cancelled()));
    // This has the right domain but another code, while the runtime_error below has neither and
    // isn't a platform::Error at all.
    EXPECT_FALSE(isImageImportCancellation(ImageImportError::downloadFailed("x")));
    EXPECT_FALSE(isImageImportCancellation(std::runtime_error("x")));
    EXPECT_TRUE(ImageImportError::cancelled().is(ImageImportErrorCode::cancelled));
}

}  // namespace
}  // namespace corvane::service
