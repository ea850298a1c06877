/*
 * Runs the two handlers against one stored VM named "Ports" and compares three results: the reply,
 * the config.json on disk and the pushes recorded in push_. A refused edit must leave the file's
 * bytes and the pushes as they were. The last test calls removePortForwardEntries directly on
 * hand-written documents, to reach entries with odd ids and ports.
 */
#include "service/library/port_forwards.h"

#include "service/library/document_edits.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;

class PortForwardsTest : public LibraryTest {
protected:
    // Members are initialized before the constructor body runs, so vm_ is complete when putVM
    // stores it, although it is declared further down.
    PortForwardsTest() { bundle_ = putVM(vm_); }
    std::string id() const { return vm_.id.string(); }
    VMConfig vm_ = configNamed("Ports");
    fs::path bundle_;
};

// A forward as the application sends it, with an extra key of a newer build.
std::string forwardJSON(const std::string& id, int hostPort) {
    return R"({"id":")" + id + R"(","hostAddress":"127.0.0.1","hostPort":)" + std::to_string(hostPort) +
           R"(,"guestPort":80,"enabled":true,"source":"manual","zeta":"kept"})";
}

TEST_F(PortForwardsTest, AForwardIsStoredAsSentRepliedAndPushed) {
    const std::string id = UUID::random().string();
    const auto reply = handleAddPortForward(context_, "Ports", forwardJSON(id, 8080));
    EXPECT_EQ(reply.state, "updated");
    // The local `id` is the forward's and hides the member function, so the VM's id needs this->.
    EXPECT_EQ(reply.vmID, this->id());
    ASSERT_TRUE(reply.portForwards);
    ASSERT_EQ(reply.portForwards->size(), 1u);
    EXPECT_EQ(*(*reply.portForwards)[0].member("zeta")->asString(), "kept");
    EXPECT_EQ(documentAt(bundle_)["portForwards"], Json::array({parseJSON(forwardJSON(id, 8080))}));
    // The pushed text has its keys in alphabetical order, although the forward was sent with "id"
    // first.
    EXPECT_EQ(push_->pushes,
              (std::vector<std::string>{"forwards " + this->id() + R"( [{"enabled":true,"guestPort":80,)"
                                        R"("hostAddress":"127.0.0.1","hostPort":8080,"id":")" +
                                        id + R"(","source":"manual","zeta":"kept"}])"}));
}

TEST_F(PortForwardsTest, AForwardThatIsNoObjectOrUnreadableIsRefusedAndNothingWritten) {
    const std::string before = platform::readFile(bundle_ / "config.json");
    // Three refusals at different steps: valid JSON that is no object, text that doesn't parse,
    // and an object whose hostPort is text and so fails the decode check.
    EXPECT_EQ(errorOf([&] { handleAddPortForward(context_, "Ports", "[1,2]"); }), "Invalid control service request.");
    EXPECT_NE(errorOf([&] { handleAddPortForward(context_, "Ports", "{not json"); }), "");
    const std::string unreadable = errorOf([&] { handleAddPortForward(context_, "Ports", R"({"hostPort":"8080"})"); });
    EXPECT_EQ(unreadable.rfind("Corvane can't read this port forward (", 0), 0u) << unreadable;
    EXPECT_EQ(platform::readFile(bundle_ / "config.json"), before);
    EXPECT_TRUE(push_->pushes.empty());
    // The VM is still listed, which it wouldn't be with a config.json that doesn't decode.
    EXPECT_EQ(context_.scanLibrary().items.size(), 1u);
}

TEST_F(PortForwardsTest, RemovalMatchesIdOrHostPortAndKeepsTheOrderOfTheRest) {
    const std::string web = UUID::random().string(), ssh = UUID::random().string(), other = UUID::random().string(),
                      second = UUID::random().string();
    handleAddPortForward(context_, id(), forwardJSON(web, 8080));
    handleAddPortForward(context_, id(), forwardJSON(ssh, 2222));
    handleAddPortForward(context_, id(), forwardJSON(second, 8080));
    handleAddPortForward(context_, id(), forwardJSON(other, 8081));
    // Two forwards share port 8080 and both go. 8081 stays, since the whole port must match, and
    // the two left keep their order.
    const auto reply = handleRemovePortForward(context_, id(), "8080");
    const Json kept = documentAt(bundle_)["portForwards"];
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]["id"], ssh);
    EXPECT_EQ(kept[1]["id"], other);
    EXPECT_EQ(reply.portForwards->size(), 2u);

    const std::string before = platform::readFile(bundle_ / "config.json");
    const auto pushes = push_->pushes.size();
    // A selector that matches nothing is an error and not an empty success; the file and the
    // number of pushes stay the same.
    EXPECT_EQ(errorOf([&] { handleRemovePortForward(context_, id(), "1234"); }), "No matching port forward found.");
    EXPECT_EQ(platform::readFile(bundle_ / "config.json"), before);
    EXPECT_EQ(push_->pushes.size(), pushes);

    handleRemovePortForward(context_, id(), ssh);
    handleRemovePortForward(context_, id(), other);
    // Removing the last forward still pushes, with an empty list, so that the runner hears of it.
    EXPECT_EQ(push_->pushes.back(), "forwards " + id() + " []");
    // The key stays in the document with an empty array instead of being removed.
    EXPECT_EQ(documentAt(bundle_)["portForwards"], Json::array());
}

TEST(PortForwardEntriesTest, AnIdEqualToThePortOrAPortThatIsNoIntegerFollowTheRule) {
    // "8080" removes the first entry by its id, although its port is 9000, and "c" by its port.
    // "a" stays because its port is text, not a number.
    Json document = parseJSON(R"({"portForwards":[{"id":"8080","hostPort":9000},{"id":"a","hostPort":"8080"},
                                  {"id":"b"},{"id":"c","hostPort":8080},{"id":"d","hostPort":1}]})");
    const auto kept = removePortForwardEntries(document, "8080");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0]["id"], "a");
    EXPECT_EQ(kept[1]["id"], "b");
    EXPECT_EQ(kept[2]["id"], "d");
    // The document holds a, b and d by now; -1 removes a and b, which leaves d.
    EXPECT_EQ(removePortForwardEntries(document, "-1").size(), 1u);  // "a" and "b" count as port -1
    Json untouched = parseJSON(R"({"portForwards":[{"id":"x","hostPort":1}]})");
    EXPECT_THROW(removePortForwardEntries(untouched, "2"), ServiceError);
    // The error must come before any change to the document.
    EXPECT_EQ(untouched, parseJSON(R"({"portForwards":[{"id":"x","hostPort":1}]})"));
}

}  // namespace
}  // namespace corvane::service
