/*
 * Checks the JSON form of the layer records, the ownership and seal comparisons, and the decisions
 * made when a disk is forked or collapsed. Most records are built in memory by the ref and stack
 * helpers; only the last test reads a real file. The larger tests run tables of named cases from
 * the viewpoint of kOwner, and SCOPED_TRACE puts the case name into a failure. Since layer
 * equality ignores seals, a test that cares about a seal has to compare it separately.
 */
#include "models/disks/disk_layer_stack.h"

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "platform/testsupport/temp_home.h"

namespace corvane {
namespace {

using SealCheck = DiskLayerRef::SealCheck;

// The VM whose layers are examined in most tests. The parse result is dereferenced unchecked, so
// these literals must stay well-formed UUIDs.
const UUID kOwner = *UUID::parse("11111111-1111-4111-8111-111111111111");
const UUID kClone = *UUID::parse("22222222-2222-4222-8222-222222222222");
const UUID kThird = *UUID::parse("33333333-3333-4333-8333-333333333333");

// Passing std::nullopt as owner makes a base that belongs to whichever VM holds the stack, which
// is not equal to one that names that VM.
DiskLayerRef ref(std::optional<UUID> owner, std::string file,
                 std::optional<LayerSeal> seal = std::nullopt) {
    return DiskLayerRef{owner, std::move(file), seal};
}

// The default leaves the untouched mark absent, which counts as written. A case that needs an
// untouched overlay has to pass true.
DiskLayerStack stack(std::vector<DiskLayerRef> bases, std::string overlay = "overlay-top.asif",
                     std::optional<bool> untouched = std::nullopt, UUID parent = kOwner) {
    return DiskLayerStack{std::move(bases), std::move(overlay), parent, untouched};
}

// ----- Coding ----------------------------------------------------------------

TEST(DiskLayerCoding, OptionalKeysAreLeftOut) {
    // The whole object is compared, so an absent owner or seal must leave no key behind, not even
    // one with a null value.
    EXPECT_EQ(ref(std::nullopt, "disk.asif").toJSON(), (Json{{"fileName", "disk.asif"}}));
    // The half second has an exact binary value, so the time can be compared for equality.
    EXPECT_EQ(ref(kOwner, "disk.asif", LayerSeal{4096, 1700000000.5}).toJSON(),
              (Json{{"vmID", kOwner.string()},
                    {"fileName", "disk.asif"},
                    {"seal", {{"bytes", 4096}, {"modified", 1700000000.5}}}}));

    // Absent and false must stay distinguishable in the stored form, although seal and collapse
    // treat them alike.
    const Json untouchedAbsent = stack({ref(kOwner, "disk.asif")}).toJSON();
    EXPECT_FALSE(untouchedAbsent.contains("overlayUntouched"));
    EXPECT_EQ(untouchedAbsent["parentVMID"], kOwner.string());
    const Json untouchedFalse = stack({ref(kOwner, "disk.asif")}, "o.asif", false).toJSON();
    // Ends the test here if the key is missing, so the next line does not index a key that isn't
    // there.
    ASSERT_TRUE(untouchedFalse.contains("overlayUntouched"));
    EXPECT_EQ(untouchedFalse["overlayUntouched"], false);
}

TEST(DiskLayerCoding, RoundTripKeepsSeals) {
    // One base has both owner and seal and the other has neither, so each optional field passes
    // through the coding both present and absent.
    const auto original = stack({ref(kOwner, "disk.asif", LayerSeal{10, 1.25}),
                                 ref(std::nullopt, "overlay-1.asif")},
                                "overlay-2.asif", true);
    const auto decoded = decodeJSON<DiskLayerStack>(encodeJSON(original));
    // Covers owners, file names, overlay name, parent and mark; a lost seal would go unnoticed by
    // this line.
    EXPECT_EQ(decoded, original);
    // Equality ignores seals, so check them separately.
    ASSERT_TRUE(decoded.bases[0].seal.has_value());
    EXPECT_EQ(*decoded.bases[0].seal, (LayerSeal{10, 1.25}));
    EXPECT_FALSE(decoded.bases[1].seal.has_value());
}

TEST(DiskLayerCoding, BadDocumentsFail) {
    // A complete document from which each case below departs in one place, so a failure to decode
    // can be pinned on that change.
    const Json good = stack({ref(kOwner, "disk.asif", LayerSeal{1, 2})}).toJSON();
    // Works on a copy, which keeps the good document intact for the next case and for the null
    // checks at the end.
    const auto edit = [&](auto change) {
        Json json = good;
        change(json);
        return json;
    };
    // A seal may be missing as a whole, but one that is present needs both its fields. "self" is
    // only the text identity() prints for an absent owner; as a stored vmID it is not a UUID and
    // must be rejected.
    const std::pair<const char*, Json> cases[] = {
        {"no parentVMID", edit([](Json& j) { j.erase("parentVMID"); })},
        {"no bases", edit([](Json& j) { j.erase("bases"); })},
        {"no overlayFileName", edit([](Json& j) { j.erase("overlayFileName"); })},
        {"base without fileName", edit([](Json& j) { j["bases"][0].erase("fileName"); })},
        {"seal without bytes", edit([](Json& j) { j["bases"][0]["seal"].erase("bytes"); })},
        {"seal without modified", edit([](Json& j) { j["bases"][0]["seal"].erase("modified"); })},
        {"bad owner id", edit([](Json& j) { j["bases"][0]["vmID"] = "self"; })},
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(fromJSON<DiskLayerStack>(json), DecodingError);
    }
    // A null optional reads as absent.
    Json nulls = good;
    // Unlike the required keys erased above, these three belong to optional fields, so null must
    // decode without an error.
    nulls["overlayUntouched"] = nullptr;
    nulls["bases"][0]["vmID"] = nullptr;
    nulls["bases"][0]["seal"] = nullptr;
    const auto decoded = fromJSON<DiskLayerStack>(nulls);
    EXPECT_FALSE(decoded.overlayUntouched.has_value());
    EXPECT_FALSE(decoded.bases[0].vmID.has_value());
    EXPECT_FALSE(decoded.bases[0].seal.has_value());
}

TEST(DiskLayerRefIdentity, SealsDoNotCount) {
    // The two seals differ in both size and time, by values that checkSeal would report as
    // changed.
    const auto a = ref(kOwner, "disk.asif", LayerSeal{1, 2});
    const auto b = ref(kOwner, "disk.asif", LayerSeal{3, 4});
    EXPECT_EQ(a, b);
    // Equal values must have equal hashes, or a hashed container could hold the same layer twice.
    EXPECT_EQ(std::hash<DiskLayerRef>{}(a), std::hash<DiskLayerRef>{}(b));
    // Equality compares the ids as written, so an absent owner differs from kOwner even where both
    // would mean the same VM.
    EXPECT_NE(a, ref(std::nullopt, "disk.asif"));
    EXPECT_NE(a, ref(kOwner, "disk.img"));
    // A stack holds its bases as layers, so their seals don't count there either.
    EXPECT_EQ(stack({a}), stack({b}));
    // The stack's hash has to follow its equality, so the seals inside its bases must not reach it
    // either.
    EXPECT_EQ(std::hash<DiskLayerStack>{}(stack({a})), std::hash<DiskLayerStack>{}(stack({b})));
    EXPECT_NE(stack({a}), stack({a}, "overlay-other.asif"));

    EXPECT_EQ(ref(std::nullopt, "disk.asif").identity(), "self:disk.asif");
    EXPECT_EQ(a.identity(), "11111111-1111-4111-8111-111111111111:disk.asif");
    // Without an owner id the answer is true for whichever VM is asked about.
    EXPECT_TRUE(ref(std::nullopt, "x").isOwnedBy(kClone));
    EXPECT_TRUE(a.isOwnedBy(kOwner));
    EXPECT_FALSE(a.isOwnedBy(kClone));
}

// ----- checkSeal -------------------------------------------------------------

TEST(DiskLayerCheckSeal, Table) {
    // The seal the clone holds in most rows: 1000 bytes at 500 s. The owner's side then varies
    // around it.
    const LayerSeal sealed{1000, 500.0};
    // One call to checkSeal: the layer as the clone holds it, then the owner's stack and the file
    // it writes now. A std::nullopt in ownerWritable skips the check for a file in use.
    struct Case {
        const char* name;
        DiskLayerRef layer;
        std::optional<DiskLayerStack> ownerStack;
        std::optional<std::string> ownerWritable;
        SealCheck expected;
    };
    // The time rows sit on both sides of the bound: 501.9 is 1.9 s away and passes, while 502.0
    // and 498.0 are exactly 2.0 s away and fail. The rows for a writable file have no comparable
    // base or no seal, which shows that this check needs neither. In the last row the base of
    // kThird is passed over for its owner, the next one has 7 bytes against 1000 and decides, and
    // the agreeing third one is not reached.
    const Case cases[] = {
        {"same seal", ref(kOwner, "disk.asif", sealed),
         stack({ref(std::nullopt, "disk.asif", sealed)}), "overlay-top.asif", SealCheck::unchanged},
        {"1.9 s apart", ref(kOwner, "disk.asif", sealed),
         stack({ref(kOwner, "disk.asif", LayerSeal{1000, 501.9})}), std::nullopt,
         SealCheck::unchanged},
        {"2.0 s apart", ref(kOwner, "disk.asif", sealed),
         stack({ref(kOwner, "disk.asif", LayerSeal{1000, 502.0})}), std::nullopt,
         SealCheck::changed},
        {"2.0 s earlier", ref(kOwner, "disk.asif", sealed),
         stack({ref(kOwner, "disk.asif", LayerSeal{1000, 498.0})}), std::nullopt,
         SealCheck::changed},
        {"one byte more", ref(kOwner, "disk.asif", sealed),
         stack({ref(kOwner, "disk.asif", LayerSeal{1001, 500.0})}), std::nullopt,
         SealCheck::changed},
        {"owner went back to a single file and writes it", ref(kOwner, "disk.asif", sealed),
         std::nullopt, "disk.asif", SealCheck::isOwnersWritableDisk},
        {"owner writes the layer as its overlay", ref(kOwner, "overlay-a.asif", sealed),
         stack({ref(kOwner, "disk.asif", sealed)}, "overlay-a.asif"), "overlay-a.asif",
         SealCheck::isOwnersWritableDisk},
        {"writable check comes before a missing seal", ref(kOwner, "disk.asif"), std::nullopt,
         "disk.asif", SealCheck::isOwnersWritableDisk},
        {"layer without seal", ref(kOwner, "disk.asif"),
         stack({ref(kOwner, "disk.asif", LayerSeal{1, 1})}), std::nullopt, SealCheck::unchanged},
        {"owner without stack", ref(kOwner, "disk.asif", sealed), std::nullopt, "disk.img",
         SealCheck::unchanged},
        {"owner stack without bases", ref(kOwner, "disk.asif", sealed), stack({}), std::nullopt,
         SealCheck::unchanged},
        {"owner has no such base", ref(kOwner, "disk.asif", sealed),
         stack({ref(kOwner, "other.asif", LayerSeal{1, 1})}), std::nullopt, SealCheck::unchanged},
        {"owner's base with that name belongs to someone else", ref(kOwner, "disk.asif", sealed),
         stack({ref(kThird, "disk.asif", LayerSeal{1, 1})}), std::nullopt, SealCheck::unchanged},
        {"owner's base without seal", ref(kOwner, "disk.asif", sealed),
         stack({ref(kOwner, "disk.asif")}), std::nullopt, SealCheck::unchanged},
        {"first matching base decides", ref(kOwner, "disk.asif", sealed),
         stack({ref(kThird, "disk.asif", sealed), ref(kOwner, "disk.asif", LayerSeal{7, 500}),
                ref(kOwner, "disk.asif", sealed)}),
         std::nullopt, SealCheck::changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The owner is kOwner in every row, so a base without an id in the owner's stack, as in
        // the first row, resolves to kOwner.
        EXPECT_EQ(c.layer.checkSeal(kOwner, c.ownerStack, c.ownerWritable), c.expected);
    }
}

// ----- Queries over stacks ---------------------------------------------------

TEST(DiskLayerQueries, LayersReadByClones) {
    // Holds each kind of entry the query must tell apart: the VM's own, other VMs that name kOwner
    // or leave the id out, and a VM without a stack.
    const std::vector<std::pair<UUID, std::optional<DiskLayerStack>>> library = {
        // The VM's own entry does not count, even for its own bases.
        {kOwner, stack({ref(kOwner, "own.asif"), ref(std::nullopt, "self.asif")})},
        // A base without owner id in another VM's stack is that VM's file.
        {kClone, stack({ref(kOwner, "disk.asif"), ref(std::nullopt, "disk.asif"),
                        ref(kOwner, "overlay-1.asif")})},
        {kThird, stack({ref(kOwner, "disk.asif"), ref(kClone, "clone.asif")})},
        {*UUID::parse("44444444-4444-4444-8444-444444444444"), std::nullopt},
    };
    // "disk.asif" is named by both kClone and kThird but appears once, since the result is a set.
    // "own.asif" and "self.asif" stay out because kOwner's own entry is skipped.
    EXPECT_EQ(DiskLayerStack::layersReadByClones(kOwner, library),
              (std::set<std::string>{"disk.asif", "overlay-1.asif"}));
    // Only kThird reads a file of kClone. The "disk.asif" without an owner id is in kClone's own
    // entry and so does not count.
    EXPECT_EQ(DiskLayerStack::layersReadByClones(kClone, library),
              (std::set<std::string>{"clone.asif"}));
    // No other VM names kThird as an owner, and the bases in its own entry belong to others.
    EXPECT_TRUE(DiskLayerStack::layersReadByClones(kThird, library).empty());
}

TEST(DiskLayerQueries, LayerFilesReadByAndReclaimable) {
    // Stands for stacks held by kOwner itself, so here, unlike in the library above, a base
    // without an owner id is a file of kOwner.
    const std::vector<DiskLayerStack> snapshots = {
        stack({ref(std::nullopt, "disk.asif"), ref(kThird, "base.asif")}),
        stack({ref(kOwner, "overlay-1.asif")}),
    };
    // One file is found through the absent id and one through the explicit id; "base.asif" belongs
    // to kThird and is left out.
    EXPECT_EQ(DiskLayerStack::layerFilesReadBy(snapshots, kOwner),
              (std::set<std::string>{"disk.asif", "overlay-1.asif"}));
    EXPECT_TRUE(DiskLayerStack::layerFilesReadBy({}, kOwner).empty());

    // The bottom base belongs to another VM; the three above it are kOwner's, written both with
    // and without its id.
    const auto current = stack({ref(kThird, "base.asif"), ref(kOwner, "disk.asif"),
                                ref(std::nullopt, "overlay-1.asif"), ref(kOwner, "overlay-2.asif")});
    // With nothing read by clones, all of the VM's own layers are returned, bottom first. The
    // result is a vector, so the order is part of the check.
    EXPECT_EQ(current.reclaimableLayerFiles(kOwner, {}),
              (std::vector<std::string>{"disk.asif", "overlay-1.asif", "overlay-2.asif"}));
    // "overlay-1.asif" drops out because a clone reads it. "base.asif" in the set changes nothing,
    // as its owner already excludes it.
    EXPECT_EQ(current.reclaimableLayerFiles(kOwner, {"overlay-1.asif", "base.asif"}),
              (std::vector<std::string>{"disk.asif", "overlay-2.asif"}));
}

TEST(DiskLayerQueries, FindMissingBases) {
    const LayerSeal s{100, 10.0};
    // The expected bases are given as identity() texts, which show the owner as it was captured:
    // an absent id appears as "self".
    struct Case {
        const char* name;
        std::optional<DiskLayerStack> captured, current;
        std::vector<std::string> missingIdentities;
    };
    // Times 10.0 and 11.9 agree, 10.0 and 12.0 do not. Where the current stack lists "a.asif"
    // twice, the first has 101 bytes against 100 and fails, but the search goes on to the second,
    // which matches. A seal missing on one side leaves owner and name to decide. In the last row
    // c, a, b are captured and only a is still there, so c, b come back in that order.
    const Case cases[] = {
        {"no captured stack", std::nullopt, stack({ref(kOwner, "a.asif")}), {}},
        {"no current stack", stack({ref(kOwner, "a.asif"), ref(std::nullopt, "b.asif")}),
         std::nullopt,
         {"11111111-1111-4111-8111-111111111111:a.asif", "self:b.asif"}},
        {"own file named with and without owner id", stack({ref(std::nullopt, "a.asif", s)}),
         stack({ref(kOwner, "a.asif", s)}), {}},
        {"other owner's file", stack({ref(kThird, "a.asif")}), stack({ref(kOwner, "a.asif")}),
         {"33333333-3333-4333-8333-333333333333:a.asif"}},
        {"seal within tolerance", stack({ref(kThird, "a.asif", s)}),
         stack({ref(kThird, "a.asif", LayerSeal{100, 11.9})}), {}},
        {"seal disagrees", stack({ref(kThird, "a.asif", s)}),
         stack({ref(kThird, "a.asif", LayerSeal{100, 12.0})}),
         {"33333333-3333-4333-8333-333333333333:a.asif"}},
        {"a later base with an agreeing seal matches",
         stack({ref(kOwner, "a.asif", s)}),
         stack({ref(kOwner, "a.asif", LayerSeal{101, 10}), ref(kOwner, "a.asif", s)}), {}},
        {"missing seal on either side matches", stack({ref(kOwner, "a.asif"), ref(kOwner, "b.asif", s)}),
         stack({ref(kOwner, "a.asif", s), ref(kOwner, "b.asif")}), {}},
        {"keeps captured order", stack({ref(kOwner, "c.asif"), ref(kOwner, "a.asif"), ref(kOwner, "b.asif")}),
         stack({ref(kOwner, "a.asif")}),
         {"11111111-1111-4111-8111-111111111111:c.asif",
          "11111111-1111-4111-8111-111111111111:b.asif"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> identities;
        // kOwner is the VM that an absent id resolves to, which is why its file matches in the row
        // that names it with and without an id.
        for (const auto& m : DiskLayerStack::findMissingBases(c.captured, c.current, kOwner))
            identities.push_back(m.identity());
        EXPECT_EQ(identities, c.missingIdentities);
    }
}

// ----- Seal (fork) -----------------------------------------------------------

TEST(DiskLayerSeal, ForkCases) {
    const LayerSeal now{4096, 123.0};

    // 1. A plain boot disk is frozen; the source gets a new overlay.
    auto first = DiskLayerStack::seal(std::nullopt, kOwner, "disk.asif", now, "overlay-new.asif");
    const DiskLayerRef frozen = ref(kOwner, "disk.asif", now);
    // Checks owner and file name only; the seal gets its own comparison below.
    EXPECT_EQ(first.cloneBases, std::vector<DiskLayerRef>{frozen});
    ASSERT_TRUE(first.cloneBases[0].seal.has_value());
    EXPECT_EQ(*first.cloneBases[0].seal, now);
    // The source now reads its former disk as a base. It had no stack, so its own id becomes the
    // parent, and its new overlay starts out untouched.
    EXPECT_EQ(first.sourceStack, stack({frozen}, "overlay-new.asif", true, kOwner));

    // 2. A stack whose overlay was written: the overlay is frozen on top.
    const auto written = stack({ref(kThird, "disk.asif")}, "overlay-old.asif", false, kThird);
    // Passing no seal stands for a file whose attributes could not be read: it is frozen all the
    // same, only without a seal.
    auto second = DiskLayerStack::seal(written, kOwner, "overlay-old.asif", std::nullopt,
                                       "overlay-new.asif");
    // The old base keeps its place at the bottom and the frozen overlay, now with kOwner's id,
    // goes on top.
    const std::vector<DiskLayerRef> expectedBases{ref(kThird, "disk.asif"),
                                                  ref(kOwner, "overlay-old.asif")};
    EXPECT_EQ(second.cloneBases, expectedBases);
    EXPECT_FALSE(second.cloneBases[1].seal.has_value());
    // The parent stays kThird: a source that already had a stack keeps the parent recorded there.
    EXPECT_EQ(second.sourceStack, stack(expectedBases, "overlay-new.asif", true, kThird));
    // An absent mark counts as written.
    auto absentMark = written;
    // Only the mark changes from the case before, so equal bases show that absent and false take
    // the same branch.
    absentMark.overlayUntouched.reset();
    EXPECT_EQ(DiskLayerStack::seal(absentMark, kOwner, "overlay-old.asif", std::nullopt, "n.asif")
                  .cloneBases,
              expectedBases);

    // 3. An untouched overlay: nothing is frozen, the source keeps its stack.
    const auto untouched = stack({ref(kThird, "disk.asif"), ref(kOwner, "overlay-1.asif")},
                                 "overlay-2.asif", true, kThird);
    // Neither the seal nor the new overlay name passed here may show up in the result, because
    // this branch freezes nothing.
    auto third = DiskLayerStack::seal(untouched, kOwner, "overlay-2.asif", now, "unused.asif");
    EXPECT_EQ(third.cloneBases, untouched.bases);
    // An absent source stack tells the caller to leave the source's configuration as it is.
    EXPECT_FALSE(third.sourceStack.has_value());

    // The clone's own stack.
    EXPECT_EQ(third.cloneStack(kOwner, "overlay-c.asif"),
              stack(untouched.bases, "overlay-c.asif", std::nullopt, kOwner));
}

TEST(DiskLayerSeal, OverlayNamesAndPlainNames) {
    const std::regex form("overlay-[0-9a-f]{8}\\.asif");
    const auto a = DiskLayerStack::newOverlayFileName();
    const auto b = DiskLayerStack::newOverlayFileName();
    // regex_match must cover the whole string, so extra characters before or after the pattern
    // would fail too.
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
    // Leaves out the last argument, so the default has to supply a generated name. The empty
    // braces mean that there is no seal.
    EXPECT_TRUE(std::regex_match(DiskLayerStack::seal(std::nullopt, kOwner, "disk.asif", {})
                                     .sourceStack->overlayFileName,
                                 form));
    EXPECT_EQ(DiskLayerStack::plainBootDiskFileName(DiskFormat::asif), "disk.asif");
    EXPECT_EQ(DiskLayerStack::plainBootDiskFileName(DiskFormat::raw), "disk.img");
    EXPECT_EQ(DiskLayerStack::writableFileName(std::nullopt, DiskFormat::raw), "disk.img");
    // The overlay name is returned although the format is raw: with a stack, the format has no
    // say.
    EXPECT_EQ(DiskLayerStack::writableFileName(stack({}, "overlay-x.asif"), DiskFormat::raw),
              "overlay-x.asif");
}

// ----- Collapse --------------------------------------------------------------

TEST(DiskLayerCollapse, Table) {
    using Collapse = DiskLayerStack::Collapse;
    // The expected value is absent where the stack must stay as it is. The format matters only for
    // a single base, whose name must be the plain one for that format.
    struct Case {
        const char* name;
        DiskLayerStack stack;
        DiskFormat format;
        std::set<std::string> stillRead;
        std::optional<Collapse> expected;
    };
    // Builds a stack that passes the check for an untouched overlay, so the result of a row
    // depends on the base's name, owner and readers. Without an owner the base counts as kOwner's.
    const auto one = [](std::string file, std::optional<UUID> owner = std::nullopt) {
        return stack({ref(owner, std::move(file))}, "overlay-top.asif", true, kThird);
    };
    // A foreign base at the bottom and kOwner's own layer on top, the usual shape for the case
    // where the overlay is replaced.
    const auto two = stack({ref(kThird, "disk.asif"), ref(kOwner, "overlay-1.asif")},
                           "overlay-top.asif", true, kThird);
    // Most rows break a single condition and expect no collapse. The rows with a written or absent
    // mark reuse the bases of the last row, so only the mark makes the difference. That last row
    // lists "disk.asif" as still read and collapses anyway: it is the lower base, and only the top
    // one, "overlay-1.asif", becomes writable. What remains is "disk.asif" under "overlay-1.asif".
    const Case cases[] = {
        {"single base is the plain disk", one("disk.asif"), DiskFormat::asif, {},
         Collapse::backToSingleFile(ref(std::nullopt, "disk.asif"))},
        {"single raw base", one("disk.img", kOwner), DiskFormat::raw, {},
         Collapse::backToSingleFile(ref(kOwner, "disk.img"))},
        {"single base is not the plain disk name", one("overlay-1.asif"), DiskFormat::asif, {},
         std::nullopt},
        {"single base named for the other format", one("disk.asif"), DiskFormat::raw, {},
         std::nullopt},
        {"top base still read", one("disk.asif"), DiskFormat::asif, {"disk.asif"}, std::nullopt},
        {"top base owned by another VM", one("disk.asif", kThird), DiskFormat::asif, {},
         std::nullopt},
        {"no bases", stack({}, "overlay-top.asif", true), DiskFormat::asif, {}, std::nullopt},
        {"overlay written", stack(two.bases, "overlay-top.asif", false, kThird), DiskFormat::asif,
         {}, std::nullopt},
        {"overlay mark absent", stack(two.bases, "overlay-top.asif", std::nullopt, kThird),
         DiskFormat::asif, {}, std::nullopt},
        {"two bases", two, DiskFormat::asif, {"disk.asif"},
         Collapse::overlayBecomes(ref(kOwner, "overlay-1.asif"),
                                  stack({ref(kThird, "disk.asif")}, "overlay-1.asif", false,
                                        kThird))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.stack.collapse(kOwner, c.format, c.stillRead);
        EXPECT_EQ(result, c.expected);
        // Only a result of the overlayBecomes kind carries a stack. Its mark must be an explicit
        // false, since the new overlay is a former base with data in it.
        if (result && result->stack) {
            ASSERT_TRUE(result->stack->overlayUntouched.has_value());
            EXPECT_FALSE(*result->stack->overlayUntouched);
        }
    }
}

// ----- Seals from files --------------------------------------------------------

TEST(LayerSealFromFile, ReadsSizeAndTime) {
    testing::TempDir dir;
    const auto file = dir.path() / "disk.asif";
    // The temporary stream is closed at the end of this statement, so the five bytes are on file
    // before the time is set; a later write would move the time again.
    std::ofstream(file) << "12345";
    // A day in the past keeps the expected time clearly apart from the moment the file was
    // created.
    const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    std::filesystem::last_write_time(file, when);

    const auto seal = LayerSeal::initFromFile(file);
    ASSERT_TRUE(seal.has_value());
    EXPECT_EQ(seal->bytes, 5u);
    // The epoch of the file clock is up to the library, so the time is converted to the system
    // clock, which counts from 1970 as the seal does.
    const double expected =
        std::chrono::duration<double>(
            std::chrono::file_clock::to_sys(when).time_since_epoch())
            .count();
    // Leaves room for rounding by the file system and in the conversion to double.
    EXPECT_NEAR(seal->modified, expected, 0.01);

    // A file that isn't there gives no seal, and not one with zero bytes.
    EXPECT_FALSE(LayerSeal::initFromFile(dir.path() / "missing.asif").has_value());
}

}  // namespace
}  // namespace corvane
