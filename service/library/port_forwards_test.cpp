#include "service/library/port_forwards.h"

#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;

class PortForwardsTest : public LibraryTest {
protected:
    PortForwardsTest() { bundle_ = putVM(vm_); }
    std::string id() const { return vm_.id.string(); }
    VMConfig vm_ = configNamed("Ports");
    fs::path bundle_;
};

TEST_F(PortForwardsTest, AForwardIsStoredAsSentRepliedAndPushed) {
    const std::string forward = R"({"hostPort":8080,"guestPort":80,"zeta":"kept","id":"A"})";
    const auto reply = handleAddPortForward(context_, "Ports", forward);
    EXPECT_EQ(reply.state, "updated");
    EXPECT_EQ(reply.vmID, id());
    ASSERT_TRUE(reply.portForwards);
    ASSERT_EQ(reply.portForwards->size(), 1u);
    EXPECT_EQ(*(*reply.portForwards)[0].member("zeta")->asString(), "kept");
    EXPECT_EQ(documentAt(bundle_)["portForwards"], Json::array({parseJSON(forward)}));
    EXPECT_EQ(push_->pushes, (std::vector<std::string>{
                                 "forwards " + id() + R"( [{"guestPort":80,"hostPort":8080,"id":"A","zeta":"kept"}])"}));
}

TEST_F(PortForwardsTest, AForwardThatIsNoObjectIsRefusedAndNothingWritten) {
    const std::string before = platform::readFile(bundle_ / "config.json");
    EXPECT_EQ(errorOf([&] { handleAddPortForward(context_, "Ports", "[1,2]"); }), "Invalid control service request.");
    EXPECT_NE(errorOf([&] { handleAddPortForward(context_, "Ports", "{not json"); }), "");
    EXPECT_EQ(platform::readFile(bundle_ / "config.json"), before);
    EXPECT_TRUE(push_->pushes.empty());
}

TEST_F(PortForwardsTest, RemovalMatchesIdOrHostPortAndKeepsTheOrderOfTheRest) {
    for (const char* forward : {R"({"id":"web","hostPort":8080})", R"({"id":"8080","hostPort":9000})",
                                R"({"id":"ssh","hostPort":2222})", R"({"id":"odd","hostPort":"8080"})",
                                R"({"id":"other","hostPort":8081})"})
        handleAddPortForward(context_, id(), forward);
    const auto reply = handleRemovePortForward(context_, id(), "8080");
    const Json kept = documentAt(bundle_)["portForwards"];
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0]["id"], "ssh");
    EXPECT_EQ(kept[1]["id"], "odd");
    EXPECT_EQ(kept[2]["id"], "other");
    EXPECT_EQ(reply.portForwards->size(), 3u);

    const std::string before = platform::readFile(bundle_ / "config.json");
    const auto pushes = push_->pushes.size();
    EXPECT_EQ(errorOf([&] { handleRemovePortForward(context_, id(), "1234"); }), "No matching port forward found.");
    EXPECT_EQ(platform::readFile(bundle_ / "config.json"), before);
    EXPECT_EQ(push_->pushes.size(), pushes);

    for (const char* selector : {"ssh", "odd", "other"}) handleRemovePortForward(context_, id(), selector);
    EXPECT_EQ(push_->pushes.back(), "forwards " + id() + " []");
    EXPECT_EQ(documentAt(bundle_)["portForwards"], Json::array());
}

}  // namespace
}  // namespace corvane::service
