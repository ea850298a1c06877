// Displays, shared folders and USB devices: strict keyed coding.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "base/json_coding.h"
#include "models/config/display_config.h"
#include "models/config/shared_folder.h"
#include "models/config/usb_device_config.h"

namespace corvane {
namespace {

// One UUID in both letter cases. Tests read the lower-case form and expect the upper-case one
// back, so merely echoing the input would fail.
constexpr const char* kLowerID = "0f8e6a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kUpperID = "0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B";

struct RejectCase {
    const char* what;
    const char* json;
    DecodingError::Kind kind;
    // Empty when the document as a whole is at fault, as with an array in place of an object.
    const char* path;  // the key the error names
};

// Decodes the text as T and demands a DecodingError of the given kind at the given path. T cannot
// be deduced from the argument, so the caller has to name it. An exception of another type is not
// caught here and ends the test as a failure.
template <class T>
void expectRejected(const RejectCase& c) {
    SCOPED_TRACE(c.what);
    try {
        decodeJSON<T>(c.json);
        ADD_FAILURE() << "decoded although it should fail";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        EXPECT_EQ(error.path().text(), c.path) << error.what();
    }
}

// ----- DisplayConfig ---------------------------------------------------------

TEST(DisplayConfigCoding, RoundTripsAndWritesIdentifierInUpperCase) {
    // The document carries an extra key that the record does not know. Reading passes over it, and
    // the exact comparison with the written form below shows that it is not kept.
    const auto display = decodeJSON<DisplayConfig>(
        std::string(R"({"id":")") + kLowerID +
        R"(","widthInPixels":2560,"heightInPixels":1440,"pixelsPerInch":144,"extra":1})");
    EXPECT_EQ(display.id.string(), kUpperID);
    EXPECT_EQ(display.widthInPixels, 2560);
    EXPECT_EQ(display.heightInPixels, 1440);
    EXPECT_EQ(display.pixelsPerInch, 144);

    const Json written = display.toJSON();
    EXPECT_EQ(written, Json::parse(std::string(R"({"id":")") + kUpperID +
                                   R"(","widthInPixels":2560,"heightInPixels":1440,"pixelsPerInch":144})"));
    EXPECT_EQ(fromJSON<DisplayConfig>(written), display);
}

// Decoding sets no lower bound on sizes, so code that uses them cannot rely on positive values.
// The density here is the smallest number a signed 64-bit integer holds.
TEST(DisplayConfigCoding, KeepsZeroAndNegativeSizes) {
    const auto display = decodeJSON<DisplayConfig>(
        std::string(R"({"id":")") + kUpperID +
        R"(","widthInPixels":0,"heightInPixels":-5,"pixelsPerInch":-9223372036854775808})");
    EXPECT_EQ(display.widthInPixels, 0);
    EXPECT_EQ(display.heightInPixels, -5);
    EXPECT_EQ(display.pixelsPerInch, INT64_MIN);
}

TEST(DisplayConfigCoding, RejectsMissingNullAndMistypedFields) {
    // The kinds separate four situations: an absent key, a null, a value of the wrong JSON type,
    // and a value of the right type that does not fit. So "1920" as text is a typeMismatch, while
    // the number 1920.5 is dataCorrupted. 9223372036854775808 is one more than a signed 64-bit
    // integer can hold.
    const RejectCase cases[] = {
        {"fractional width",
         R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","widthInPixels":1920.5,"heightInPixels":1,"pixelsPerInch":1})",
         DecodingError::Kind::dataCorrupted, "widthInPixels"},
        {"width as text",
         R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","widthInPixels":"1920","heightInPixels":1,"pixelsPerInch":1})",
         DecodingError::Kind::typeMismatch, "widthInPixels"},
        {"missing height",
         R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","widthInPixels":1,"pixelsPerInch":1})",
         DecodingError::Kind::keyNotFound, "heightInPixels"},
        {"null density",
         R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","widthInPixels":1,"heightInPixels":1,"pixelsPerInch":null})",
         DecodingError::Kind::valueNotFound, "pixelsPerInch"},
        {"width beyond 64 bits",
         R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","widthInPixels":9223372036854775808,"heightInPixels":1,"pixelsPerInch":1})",
         DecodingError::Kind::dataCorrupted, "widthInPixels"},
        {"identifier that is no UUID",
         R"({"id":"display-1","widthInPixels":1,"heightInPixels":1,"pixelsPerInch":1})",
         DecodingError::Kind::dataCorrupted, "id"},
        {"not an object", R"([1,2,3])", DecodingError::Kind::typeMismatch, ""},
    };
    for (const auto& c : cases) expectRejected<DisplayConfig>(c);
}

TEST(DisplayConfigCoding, ListOrderMattersAndOneBadElementFailsTheList) {
    const DisplayConfig a{UUID::random(), 800, 600, 72};
    const DisplayConfig b{UUID::random(), 1024, 768, 96};
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_NE((std::vector<DisplayConfig>{a, b}), (std::vector<DisplayConfig>{b, a}));

    Json list = toJSON(std::vector<DisplayConfig>{a, b});
    // Only the second element is damaged. The throw shows that the list is refused as a whole and
    // not returned with the valid first element alone.
    list[1].erase("pixelsPerInch");
    EXPECT_THROW(fromJSON<std::vector<DisplayConfig>>(list), DecodingError);
}

// ----- SharedFolder ----------------------------------------------------------

TEST(SharedFolderCoding, GuestPathIsOptionalAndNeverWrittenAsNull) {
    SharedFolder share{UUID::random(), "code", "/Users/me/code", true, std::nullopt};
    const Json written = share.toJSON();
    EXPECT_FALSE(written.contains("guestPath"));
    EXPECT_EQ(fromJSON<SharedFolder>(written), share);

    Json withNull = written;
    // Null is accepted on reading and means the same as an absent key. Two input forms thus lead
    // to one value, which is written back without the key.
    withNull["guestPath"] = nullptr;
    EXPECT_EQ(fromJSON<SharedFolder>(withNull).guestPath, std::nullopt);

    share.guestPath = "/mnt/code";
    EXPECT_EQ(share.toJSON().at("guestPath"), "/mnt/code");
    EXPECT_EQ(fromJSON<SharedFolder>(share.toJSON()), share);
}

TEST(SharedFolderCoding, IgnoresUnknownKeysAndDoesNotWriteThemBack) {
    const auto share = decodeJSON<SharedFolder>(
        std::string(R"({"id":")") + kLowerID +
        R"(","tag":"t","hostPath":"/h","readOnly":false,"colour":"blue"})");
    const Json written = share.toJSON();
    EXPECT_FALSE(written.contains("colour"));
    EXPECT_EQ(written.at("id"), kUpperID);
    // The four keys are id, tag, hostPath and readOnly. Both the unknown key and the unset
    // guestPath are left out.
    EXPECT_EQ(written.size(), 4u);
}

TEST(SharedFolderCoding, ReadOnlyAcceptsOnlyBooleans) {
    // Neither 1 nor "true" is converted to a boolean. The guestPath row shows that optional covers
    // only absent and null: a value of the wrong type is still an error and is not read as absent.
    const RejectCase cases[] = {
        {"readOnly 1",
         R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","tag":"t","hostPath":"/h","readOnly":1})",
         DecodingError::Kind::typeMismatch, "readOnly"},
        {"readOnly text",
         R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","tag":"t","hostPath":"/h","readOnly":"true"})",
         DecodingError::Kind::typeMismatch, "readOnly"},
        {"guestPath of the wrong kind",
         R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","tag":"t","hostPath":"/h","readOnly":true,"guestPath":5})",
         DecodingError::Kind::typeMismatch, "guestPath"},
        {"missing tag",
         R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","hostPath":"/h","readOnly":true})",
         DecodingError::Kind::keyNotFound, "tag"},
    };
    for (const auto& c : cases) expectRejected<SharedFolder>(c);
}

TEST(SharedFolderCoding, AbsentAndPresentGuestPathAreUnequal) {
    const SharedFolder without{UUID(), "t", "/h", false, std::nullopt};
    // The copy shares the id and all other members, so guestPath alone decides the comparison. An
    // optional that holds a value, whatever its text, is unequal to an empty one.
    SharedFolder with = without;
    with.guestPath = "";
    EXPECT_NE(without, with);
}

// ----- USBDeviceConfig -------------------------------------------------------

TEST(USBDeviceConfigCoding, IdentifiersAreSixteenBitUnsigned) {
    struct Case {
        // Raw JSON text that is spliced into the document unquoted, so a row can supply a number,
        // a quoted string or null.
        const char* vendor;
        bool reads;
    };
    // The rows sit on the edges of 16 bits. 65535 is the largest value that fits; narrowing
    // without a check would turn 65536 into 0 and -1 into 65535, so both must be refused.
    const Case cases[] = {{"0", true},      {"65535", true},  {"65536", false},
                          {"-1", false},    {"1.5", false},   {"\"1\"", false},
                          {"null", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor);
        const std::string json = std::string(R"({"id":")") + kUpperID + R"(","vendorID":)" +
                                 c.vendor + R"(,"productID":2,"name":"Key"})";
        if (c.reads) {
            // std::stoul runs only for rows that are meant to decode; it would itself throw on the
            // quoted text and on null.
            EXPECT_EQ(decodeJSON<USBDeviceConfig>(json).vendorID,
                      static_cast<std::uint16_t>(std::stoul(c.vendor)));
        } else {
            EXPECT_THROW(decodeJSON<USBDeviceConfig>(json), DecodingError);
        }
    }
}

TEST(USBDeviceConfigCoding, NameIsRequiredAndSerialNumberOptional) {
    expectRejected<USBDeviceConfig>(
        {"missing name", R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","vendorID":1,"productID":2})",
         DecodingError::Kind::keyNotFound, "name"});

    const auto device = decodeJSON<USBDeviceConfig>(
        R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","vendorID":1,"productID":2,"name":"Key"})");
    EXPECT_EQ(device.serialNumber, std::nullopt);
    // An unset serial number leaves no key behind, as with the guest path of a shared folder.
    EXPECT_FALSE(device.toJSON().contains("serialNumber"));

    USBDeviceConfig withSerial = device;
    withSerial.serialNumber = "ABC123";
    EXPECT_EQ(fromJSON<USBDeviceConfig>(withSerial.toJSON()), withSerial);
}

TEST(USBDeviceConfigCoding, EntriesDifferingOnlyInIdentityAreUnequal) {
    const USBDeviceConfig a{UUID::random(), 0x05ac, 0x1234, std::nullopt, "Keyboard"};
    USBDeviceConfig b = a;
    EXPECT_EQ(a, b);
    // The hash is compared only while the two entries are equal. Once the ids differ, equal hashes
    // would still be allowed, so no inequality of hashes is demanded.
    EXPECT_EQ(std::hash<USBDeviceConfig>{}(a), std::hash<USBDeviceConfig>{}(b));
    b.id = UUID::random();
    EXPECT_NE(a, b);
    const std::unordered_set<USBDeviceConfig> set{a, b, a};
    // Three insertions leave two entries: the repeated a is merged, while b stays separate because
    // of its id alone.
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace corvane
