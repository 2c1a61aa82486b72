/*
 * Checks what a requester receives and what the log receives for the same error. The fixture swaps
 * in a subscriber that records events, and the tests build errors through the factories or
 * conversions, answer them and compare status, body and events. Further tests pin the display and
 * Debug texts, the span trace, the wrapping of other error types and JSON escaping. Expected
 * strings are compared exactly, so a changed wording or line break in the error model fails here.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvor::server {
namespace {

// Collects every event, unfiltered.
class CapturingSubscriber final : public log::Subscriber {
 public:
  // Owns its strings, because into_response passes a temporary text to the logger that is gone
  // once the call ends.
  struct Captured {
    log::Level level;
    std::string target;
    std::string message;
  };
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override {
    // The lock covers appending only. Tests read and clear the list directly, after the logging
    // call has returned on their own thread.
    std::lock_guard lock(mutex_);
    events.push_back({event.level, std::string(event.target), std::string(event.message)});
  }
  std::mutex mutex_;
  std::vector<Captured> events;
};

// Saves the subscriber that was installed before and puts it back afterwards, so recording does
// not leak into other tests. Each test gets a new subscriber and starts with an empty event list.
class ErrorModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    subscriber_ = std::make_shared<CapturingSubscriber>();
    previous_ = log::set_subscriber(subscriber_);
  }
  void TearDown() override { log::set_subscriber(previous_); }
  std::shared_ptr<CapturingSubscriber> subscriber_;
  std::shared_ptr<log::Subscriber> previous_;
};

// Takes the error by value and returns it, so the flag can be set inside the initializer of the
// case table.
ServerError with_flag(ServerError error, bool discovery_permission) {
  error.discovery_permission = discovery_permission;
  return error;
}

TEST_F(ErrorModelTest, AnswersByKindAndFlag) {
  // One row: the error to answer, the status and exact body expected, and whether answering must
  // produce a log event.
  struct Case {
    ServerError error;
    std::uint16_t status;
    std::string body;
    bool logged;
  };
  // Shared by every row that ends as 401, which also checks that hidden caches, hidden objects and
  // refused access are indistinguishable to the client.
  const std::string unauthorized =
      R"({"code":401,"error":"Unauthorized","message":"Unauthorized."})";
  // Expected for a plain internal error as well as for database, storage and manifest failures;
  // only the logged column tells these apart.
  const std::string internal =
      R"({"code":500,"error":"InternalServerError","message":"The server encountered an internal error or misconfiguration."})";
  const std::string permission_denied = "User does not have permission to complete this action.";
  // Rows with the flag off show where it matters: NoSuchCache goes from 404 to 401 and
  // PermissionDenied from 403 to 401, while NotFound, database and request errors answer the same
  // either way. NoDiscoveryPermission gives 401 even with the flag on.
  std::vector<Case> cases = {
      {ServerError(ErrorKind::NotFound), 404,
       R"({"code":404,"error":"NotFound","message":"The URL you requested was not found."})",
       false},
      {with_flag(ServerError(ErrorKind::NotFound), false), 404,
       R"({"code":404,"error":"NotFound","message":"The URL you requested was not found."})",
       false},
      {ServerError(ErrorKind::Unauthorized), 401, unauthorized, false},
      {ServerError(ErrorKind::InternalServerError), 500, internal, false},
      {ServerError(ErrorKind::NoSuchCache), 404,
       R"({"code":404,"error":"NoSuchCache","message":"The requested cache does not exist."})",
       false},
      {with_flag(ServerError(ErrorKind::NoSuchCache), false), 401, unauthorized, false},
      {ServerError(ErrorKind::CacheAlreadyExists), 400,
       R"({"code":400,"error":"CacheAlreadyExists","message":"The cache already exists."})", false},
      {ServerError(ErrorKind::NoSuchObject), 404,
       R"({"code":404,"error":"NoSuchObject","message":"The requested object does not exist."})",
       false},
      {with_flag(ServerError(ErrorKind::NoSuchObject), false), 401, unauthorized, false},
      {ServerError(ErrorKind::invalid_compression_type("lz4")), 400,
       R"({"code":400,"error":"InvalidCompressionType","message":"Invalid compression type \"lz4\"."})",
       false},
      {ServerError(ErrorKind::IncompleteNar), 503,
       R"({"code":503,"error":"IncompleteNar","message":"The requested NAR has missing chunks and needs to be repaired."})",
       false},
      {ServerError::database_error("connection refused"), 500, internal, true},
      {with_flag(ServerError::database_error("connection refused"), false), 500, internal, true},
      {ServerError::storage_error("disk full"), 500, internal, true},
      {ServerError(
           ErrorKind::manifest_serialization_error("Float unsupported", "FloatUnsupported")),
       500, internal, true},
      {ServerError(ErrorKind::access_error("PermissionDenied", permission_denied)), 403,
       R"({"code":403,"error":"AccessError","message":"Access error: User does not have permission to complete this action."})",
       false},
      {with_flag(ServerError(ErrorKind::access_error("PermissionDenied", permission_denied)),
                 false),
       401, unauthorized, false},
      {ServerError(ErrorKind::access_error("NoDiscoveryPermission",
                                           "User has no permission to this cache.")),
       401, unauthorized, false},
      {ServerError::request_error("Bad Host"), 400,
       R"({"code":400,"error":"RequestError","message":"General request error: Bad Host"})", false},
      {with_flag(ServerError::request_error("Bad Host"), false), 400,
       R"({"code":400,"error":"RequestError","message":"General request error: Bad Host"})", false},
      {ServerError(ErrorKind::kelvor_error("InvalidStorePathHash", "Invalid store path hash")), 500,
       R"({"code":500,"error":"InvalidStorePathHash","message":"Error from the common components."})",
       true},
  };
  // The loop takes a non-const reference because into_response can be called only on an rvalue, so
  // each row's error is given up when it is answered.
  for (Case& c : cases) {
    // Taken before the error is handed over, to name the failing row in the messages below.
    std::string made = c.error.kind.debug();
    // Cleared for each row so that the count at the end belongs to this error alone.
    subscriber_->events.clear();
    ErrorHttpResponse response = std::move(c.error).into_response();
    EXPECT_EQ(response.status, c.status) << made;
    EXPECT_EQ(response.body, c.body) << made;
    EXPECT_EQ(response.content_type, "application/json");
    // Exactly one event is expected for a logged kind, so a second emit for the same error would
    // fail too.
    EXPECT_EQ(subscriber_->events.size(), c.logged ? 1u : 0u) << made;
  }
}

TEST_F(ErrorModelTest, InternalErrorIsLoggedWithItsSpanTrace) {
  // The lambda closes both spans before the error is examined. The expected trace therefore proves
  // that the error holds on to the spans captured at its construction, rather than looking up the
  // current one when it is printed.
  ServerError error = [] {
    log::Span outer(log::Level::Info, "kelvor_server::api", "get_nar",
                    {log::Field{"cache", "demo"}});
    log::Span inner(log::Level::Info, "kelvor_server::database", "find_object");
    return ServerError::database_error("connection refused");
  }();
  // The inner span comes first as 0 and its parent follows as 1; the "with" line appears only for
  // the span that has fields.
  EXPECT_EQ(error.to_string(),
            "Database error: connection refused\n"
            "   0: kelvor_server::database::find_object\n"
            "   1: kelvor_server::api::get_nar\n"
            "           with cache=demo");
  (void)std::move(error).into_response();
  ASSERT_EQ(subscriber_->events.size(), 1u);
  const auto& event = subscriber_->events.front();
  EXPECT_EQ(event.level, log::Level::Error);
  EXPECT_EQ(event.target, "kelvor_server::error");
  // The log shows the original database message with its trace, although the client is sent the
  // generic internal error.
  EXPECT_EQ(event.message,
            "Database error: connection refused\n"
            "   0: kelvor_server::database::find_object\n"
            "   1: kelvor_server::api::get_nar\n"
            "           with cache=demo");
}

TEST_F(ErrorModelTest, DisplayAndDebugForms) {
  ServerError error = ServerError::storage_error("No such file or directory (os error 2)");
  // No span is open here, so the trace is empty, but the line break that separates it from the
  // text remains.
  EXPECT_EQ(error.to_string(), "Storage error: No such file or directory (os error 2)\n");
  EXPECT_EQ(error.debug(),
            "ServerError { kind: StorageError(\"No such file or directory (os error 2)\"), "
            "discovery_permission: true, context: \"\" }");
  EXPECT_EQ(ErrorKind::invalid_compression_type("lz4").debug(),
            "InvalidCompressionType { name: \"lz4\" }");
  // A kind without a payload prints as its bare name, without parentheses.
  EXPECT_EQ(ErrorKind(ErrorKind::NotFound).debug(), "NotFound");
  EXPECT_EQ(error.to_general_error().message, error.to_string());
  EXPECT_TRUE(error.to_general_error().causes.empty());
}

TEST_F(ErrorModelTest, WrappingKeepsOnlyTheInnerMessage) {
  // The cause must stay out of the display text yet remain available in the box, which the next
  // checks verify separately.
  GeneralError general{"pool timed out", {"connection refused"}};
  ServerError from_general = ServerError::database_error(general);
  EXPECT_EQ(from_general.kind.to_string(), "Database error: pool timed out");
  ASSERT_NE(from_general.kind.boxed(), nullptr);
  EXPECT_EQ(from_general.kind.boxed()->causes, (std::vector<std::string>{"connection refused"}));

  ServerError inner(ErrorKind::NoSuchCache);
  ServerError wrapped = ServerError::request_error(inner);
  // The line break at the end belongs to the inner error: its full text, including an empty span
  // trace, became the boxed message.
  EXPECT_EQ(wrapped.kind.to_string(),
            "General request error: The requested cache does not exist.\n");
  // The wrapped error is kept whole besides its text, so the original kind can still be read from
  // it.
  ASSERT_NE(wrapped.kind.boxed()->server_error, nullptr);
  EXPECT_EQ(wrapped.kind.boxed()->server_error->kind.tag(), ErrorKind::NoSuchCache);

  IoError io = IoError::from_code(std::make_error_code(std::errc::permission_denied));
  // An I/O error passes through the string overload, so its text follows the prefix directly.
  EXPECT_EQ(ServerError::storage_error(io).kind.to_string(), "Storage error: Permission denied");
}

TEST_F(ErrorModelTest, JsonBodyEscapesText) {
  ErrorResponse response{400, "RequestError", "line\nbreak \"quoted\" \\ \x01"};
  EXPECT_EQ(response.to_json(),
            R"({"code":400,"error":"RequestError","message":"line\nbreak \"quoted\" \\ \u0001"})");
}

TEST_F(ErrorModelTest, CoreErrorsAnswerWithTheirVariantName) {
  // Uses the converting constructor, which fills the kind with the core error's variant name and
  // text.
  ServerError error(KelvorError::invalid_store_path_hash("abc", "too short"));
  EXPECT_EQ(error.kind.tag(), ErrorKind::KelvorError);
  EXPECT_EQ(error.kind.name(), "InvalidStorePathHash");
  EXPECT_EQ(error.kind.to_string(), "Error from the common components.");
  ErrorHttpResponse response = std::move(error).into_response();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(
      response.body,
      R"({"code":500,"error":"InvalidStorePathHash","message":"Error from the common components."})");
  ASSERT_EQ(subscriber_->events.size(), 1u);
  // The logged text is the fixed sentence too, followed by the break before an empty trace; the
  // details "abc" and "too short" do not appear in it.
  EXPECT_EQ(subscriber_->events[0].message, "Error from the common components.\n");
}

#ifdef KELVOR_TEST_LINKS_TOKEN
// Built only when KELVOR_TEST_LINKS_TOKEN is defined. It checks that the variant names produced by
// the conversion match the one response_record looks for: a denied permission stays 403, while
// missing discovery permission becomes 401 with the flag left at its default.
TEST_F(ErrorModelTest, TokenErrorsBecomeAccessErrors) {
  ServerError denied(token::Error::permission_denied());
  EXPECT_EQ(denied.kind.tag(), ErrorKind::AccessError);
  EXPECT_EQ(denied.kind.to_string(),
            "Access error: User does not have permission to complete this action.");
  EXPECT_EQ(std::move(denied).into_response().status, 403);
  ServerError hidden(token::Error::no_discovery_permission());
  EXPECT_EQ(std::move(hidden).into_response().status, 401);
}
#endif

}  // namespace
}  // namespace kelvor::server
