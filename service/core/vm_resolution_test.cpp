/*
 * Checks selector resolution against small in-memory libraries, without touching a disk. Each kind
 * of outcome is tried both through resolveVM and through checkMutatingSelector, since the two
 * divide the errors between them. Messages are compared in full, so a change of wording in the
 * code under test has to be made here as well. The last test repeats the main cases with
 * LibraryItem values and expects the same results as for VMItem.
 */
#include "service/core/vm_resolution.h"

#include <gtest/gtest.h>

#include "service/core/service_error.h"

namespace corvane::service {
namespace {

// The id must be a valid UUID, as the parse result is dereferenced unchecked. The paths are
// derived from the name and nothing is created there.
VMItem item(const std::string& name, const std::string& id, bool isTemplate = false) {
    VMItem vm;
    vm.config.id = *UUID::parse(id);
    vm.config.name = name;
    vm.config.isTemplate = isTemplate;
    vm.bundleURL = "/VMs/" + name + ".corvane";
    vm.configURL = vm.bundleURL / "config.json";
    return vm;
}

// What resolveVM throws, as (kind, text).
std::pair<ServiceErrorCode, std::string> failure(std::string_view selector, const std::vector<VMItem>& items) {
    try {
        const auto found = resolveVM(selector, items);
        // Reached only when nothing was thrown. ADD_FAILURE marks the test as failed without
        // leaving the function, so the empty pair below is what the caller then compares.
        ADD_FAILURE() << "resolved to " << found.config.name;
    } catch (const ServiceError& error) {
        return {error.kind(), error.localizedDescription()};
    }
    return {};
}

// The entries overlap on purpose of the cases below: "dev" is also part of "dev-2", and the first
// two ids share the prefix AB12, while "0f0f" fits one id alone.
const std::vector<VMItem> kLibrary{
    item("dev", "AB12CD34-0000-4000-8000-000000000001"),
    item("dev-2", "AB12FF00-0000-4000-8000-000000000002"),
    item("ubuntu", "0F0F0F0F-0000-4000-8000-000000000003"),
};

TEST(ResolveVM, FindsByEveryKindOfMatch) {
    struct Case {
        std::string selector;
        std::string name;
        bool mayChange;
    };
    const std::vector<Case> cases{
        {"ab12cd34-0000-4000-8000-000000000001", "dev", true},  // id, either case
        {"AB12CD34-0000-4000-8000-000000000001", "dev", true},
        {"dev", "dev", true},        // an exact name beats the part of another name
        {"DEV-2", "dev-2", true},    // names ignore case
        {"0f0f", "ubuntu", true},    // id prefix of four characters
        {"bunt", "ubuntu", false},   // only part of a name: read, but not changed
    };
    for (const auto& c : cases) {
        // Adds the selector to any failure message, as the expectations in the loop share the same
        // lines for all cases.
        SCOPED_TRACE(c.selector);
        EXPECT_EQ(resolveVM(c.selector, kLibrary).config.name, c.name);
        // A value here is a refusal, hence the negation of mayChange.
        EXPECT_EQ(checkMutatingSelector(c.selector, kLibrary).has_value(), !c.mayChange);
    }
    // The refusal shows the first eight characters of the id in lower case, although the library
    // spells it in capitals.
    EXPECT_EQ(checkMutatingSelector("bunt", kLibrary),
              "\"bunt\" is only part of the name \"ubuntu\" (0f0f0f0f). Commands that change a VM need its "
              "full name or id.");
}

TEST(ResolveVM, AnEmptySelectorIsRefusedForReadsAndChanges) {
    for (const std::string selector : {"", "  \n\t "}) {
        SCOPED_TRACE(selector);
        EXPECT_EQ(failure(selector, kLibrary),
                  std::make_pair(ServiceErrorCode::usage,
                                 std::string("Name a VM or template: an empty name matches nothing.")));
        EXPECT_EQ(checkMutatingSelector(selector, kLibrary),
                  "Name a VM or template: an empty name matches nothing.");
    }
}

TEST(ResolveVM, NoMatchIsNotFoundAndLeftToTheHandler) {
    EXPECT_EQ(failure("win11", kLibrary),
              std::make_pair(ServiceErrorCode::notFound, std::string("No VM or template matches \"win11\".")));
    // No refusal here does not mean that the change may go on: resolveVM still throws notFound for
    // the same selector.
    EXPECT_EQ(checkMutatingSelector("win11", kLibrary), std::nullopt);
    EXPECT_EQ(failure("x", {}).first, ServiceErrorCode::notFound);
}

TEST(ResolveVM, AnAmbiguousSelectorListsTheFirstFiveCandidates) {
    std::vector<VMItem> web;
    // The digit goes into both ends of the id: i = 3 gives 00000030-AAAA-4000-8000-000000000003.
    // It has to stay a single digit, since 10 would make the first group nine characters long. The
    // second item is a template, to show both suffixes.
    for (int i = 1; i <= 7; ++i)
        web.push_back(item("web-" + std::to_string(i), "000000" + std::to_string(i) + "0-AAAA-4000-8000-00000000000" +
                                                            std::to_string(i),
                           i == 2));
    const std::string expected =
        "\"Web\" matches 7; use an id:\n"
        "  00000010  web-1 (VM)\n"
        "  00000020  web-2 (template)\n"
        "  00000030  web-3 (VM)\n"
        "  00000040  web-4 (VM)\n"
        "  00000050  web-5 (VM)";
    EXPECT_EQ(failure("Web", web), std::make_pair(ServiceErrorCode::usage, expected));
    EXPECT_EQ(ambiguousSelectorMessage("Web", web), expected);
    EXPECT_EQ(checkMutatingSelector("Web", web), std::nullopt);
    // The message function does no matching of its own; it quotes the selector and lists the
    // candidates it is handed, here fewer than the limit of five.
    EXPECT_EQ(ambiguousSelectorMessage("d", {kLibrary[0], kLibrary[1]}),
              "\"d\" matches 2; use an id:\n  ab12cd34  dev (VM)\n  ab12ff00  dev-2 (VM)");
}

TEST(ResolveVM, LibraryItemsResolveTheSameWay) {
    std::vector<LibraryItem> items;
    for (const auto& vm : kLibrary) items.push_back(vm.libraryItem());
    // Position 2 is "ubuntu" in both lists, because the items were converted in library order.
    EXPECT_EQ(resolveVM("ubuntu", items).bundle, kLibrary[2].bundleURL);
    EXPECT_EQ(checkMutatingSelector("bunt", items), checkMutatingSelector("bunt", kLibrary));
    EXPECT_EQ(ambiguousSelectorMessage("d", {items[0], items[1]}),
              ambiguousSelectorMessage("d", {kLibrary[0], kLibrary[1]}));
}

}  // namespace
}  // namespace corvane::service
