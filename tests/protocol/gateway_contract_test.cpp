#include <gtest/gtest.h>

#include "quarvel/protocol/approval_id.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel {
namespace {

TEST(GatewayContract, UrlDropsEveryTrailingSlashOfTheOrigin) {
    EXPECT_EQ(gateway::endpoint_url("https://g.example///", gateway::path::enroll), "https://g.example/v3/device/enroll");
    EXPECT_EQ(gateway::endpoint_url("https://g.example", gateway::path::poll_batch),
              "https://g.example/v3/device/tasks/poll-batch");
}

TEST(GatewayContract, SuccessIsExactly2xx) {
    EXPECT_FALSE(gateway::is_success(199));
    EXPECT_TRUE(gateway::is_success(200));
    EXPECT_TRUE(gateway::is_success(299));
    EXPECT_FALSE(gateway::is_success(300));
}

TEST(GatewayContract, StatusDisplay) {
    EXPECT_EQ(gateway::status_display(409), "409 Conflict");
    EXPECT_EQ(gateway::status_display(500), "500 Internal Server Error");
    EXPECT_EQ(gateway::status_display(401), "401 Unauthorized");
    EXPECT_EQ(gateway::status_display(599), "599 <unknown status code>");
}

TEST(ApprovalId, SameRulesWithItsOwnError) {
    EXPECT_TRUE(ApprovalId::create("approval:1").ok());
    EXPECT_EQ(ApprovalId::create("").error(), ApprovalIdError::Empty);
    EXPECT_EQ(ApprovalId::create(std::string(257, 'a')).error(), ApprovalIdError::TooLong);
    EXPECT_EQ(ApprovalId::create("a\x7f").error(), ApprovalIdError::ControlCharacter);
    EXPECT_EQ(debug(ApprovalIdError::TooLong), "TooLong");
}

}  // namespace
}  // namespace quarvel
