// Everything in front of the handlers, over real sockets: routing, CORS, the Host check, the
// token check and the size limits.
#include <gmock/gmock.h>

#include "fixture.hpp"
#include "log_capture.hpp"
#include "oms/http_client.hpp"
#include "server/routes.hpp"

namespace {

using test_http::http::verb;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared as one whole string, so the order of the names, their lower case and the ", " between
// them all count, not just which names are present.
const std::string kVary = "origin, access-control-request-method, access-control-request-headers";
const test_http::Headers kAuth = {{"Authorization", std::string("Bearer ") + kToken}};

// One request and its expected answer. An empty allow is itself a check: the Allow header must
// then be absent, because the optional is compared as a whole.
struct RouteCase {
  verb method;
  std::string target;
  bool with_token;
  unsigned status;
  std::optional<std::string> allow;
};

TEST_F(ServerTest, RouteTable) {
  // The start has to be paired. The rows with a token expect 404, 405 or 200, and without a stored
  // token the closed paths would answer 401 instead.
  start(paired());
  const std::vector<RouteCase> cases = {
      {verb::get, "/status", false, 200, {}},
      {verb::get, "/status?x=1&y", false, 200, {}},
      {verb::post, "/status", false, 405, "GET,HEAD"},
      {verb::put, "/printers", true, 405, "GET,HEAD"},
      {verb::delete_, "/printers", true, 405, "GET,HEAD"},
      {verb::get, "/pair", false, 405, "POST"},
      {verb::head, "/pair", false, 405, "POST"},
      {verb::get, "/print", true, 405, "POST"},
      {verb::get, "/print?x", true, 405, "POST"},
      {verb::get, "/status/", true, 404, {}},
      {verb::get, "/nowhere", true, 404, {}},
      {verb::post, "/", true, 404, {}},
      {verb::get, "/PRINTERS", true, 404, {}},
      {verb::get, "/jobs", true, 200, {}},
      {verb::head, "/jobs?client_ref=x", true, 200, {}},
      {verb::post, "/jobs", true, 405, "GET,HEAD"},
      {verb::delete_, "/printers/status", true, 405, "GET,HEAD"},
      {verb::get, "/jobs/", true, 404, {}},
      {verb::get, "/jobs", false, 401, {}},
      {verb::get, "/printers/status", false, 401, {}},
      // Closed paths ask for the token before routing says anything.
      {verb::get, "/status/", false, 401, {}},
      {verb::get, "/nowhere", false, 401, {}},
      {verb::get, "/print", false, 401, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(test_http::http::to_string(c.method)) + " " + c.target);
    auto answer = call(c.method, c.target, c.with_token ? kAuth : test_http::Headers{});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("allow"), c.allow);
    // Refusals must be bare, with no body and no content type. The 200 rows are left out because
    // their content depends on the handler.
    if (c.status != 200) {
      EXPECT_EQ(answer.body, "");
      EXPECT_EQ(answer.header("content-type"), std::nullopt);
    }
  }
}

// Walks the server's own route table, so a route added there is covered here at once: a method
// it does not take gets 405 and its Allow value (behind the token check where the route needs
// the token), and every answer carries the CORS lines.
TEST_F(ServerTest, EveryRouteInTheTableAnswersItsMethodTokenAndCors) {
  start(paired());
  const test_http::Headers origin = {{"Origin", "http://localhost:8080"}};
  // Takes the first list by value and appends to that copy, so kAuth and origin stay unchanged
  // from one route to the next.
  auto with = [](test_http::Headers headers, const test_http::Headers& more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
  };
  for (const server::Route& route : server::kRoutes) {
    const std::string path(route.path);
    SCOPED_TRACE(path);
    // Every route that is not post is taken to answer GET and HEAD. A further kind of Methods
    // would need its own refused verb and Allow value here.
    const bool post = route.methods == server::Methods::post;
    const verb refused = post ? verb::get : verb::post;
    const std::string allow = post ? "POST" : "GET,HEAD";

    auto with_token = call(refused, path, with(kAuth, origin));
    EXPECT_EQ(with_token.status, 405);
    EXPECT_EQ(with_token.header("allow"), allow);
    EXPECT_EQ(with_token.header("access-control-allow-origin"), "http://localhost:8080");
    EXPECT_EQ(with_token.header("vary"), kVary);

    auto without = call(refused, path, origin);
    // On a route that needs the token, the 401 wins over the 405 and Allow is withheld, so a
    // caller without the token does not learn which methods exist. An open route gives the same
    // 405 and Allow as with a token.
    EXPECT_EQ(without.status, route.token ? 401u : 405u);
    EXPECT_EQ(without.header("allow"), route.token ? std::nullopt : std::optional(allow));
    EXPECT_EQ(without.header("access-control-allow-origin"), "http://localhost:8080");

    // A wrong token on an open route changes nothing: the answer stays 405 and does not turn into
    // 401.
    auto wrong_token = call(refused, path, with({{"Authorization", "Bearer nope"}}, origin));
    EXPECT_EQ(wrong_token.status, route.token ? 401u : 405u);

    // Sent without a token even to closed routes. The method list is the same fixed "GET,POST" for
    // every route, unlike Allow, which follows the route.
    auto preflight = call(verb::options, path, origin);
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST");
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://localhost:8080");
  }
  // A path not in the table needs the token before it is told there is nothing there.
  EXPECT_EQ(call(verb::get, "/not-a-route").status, 401);
  EXPECT_EQ(call(verb::get, "/not-a-route", kAuth).status, 404);
}

TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
  start();
  auto get = call(verb::get, "/status");
  auto head = call(verb::head, "/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Compares all headers, content-length included. The next line then ties that number to the real
  // size of the GET body, so HEAD announces a length although it sends no bytes.
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  start(paired());
  test_http::Connection connection(port);
  // The POST comes last in each round, so it is the GET of the following round that shows its body
  // was consumed. Left in the stream, "ignored body" would be read as the start of the next
  // request line.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(connection.request(verb::get, "/status").status, 200);
    EXPECT_EQ(connection.request(verb::get, "/nowhere").status, 401);
    // A body nobody reads is skipped, and the next request still parses.
    EXPECT_EQ(connection.request(verb::post, "/status", {}, "ignored body").status, 405);
  }
}

// An origin is sent exactly as written here, and allowed says whether the server must name it in
// access-control-allow-origin.
struct OriginCase {
  std::string origin;
  bool allowed;
};

TEST_F(ServerTest, OriginRuleOnPreflightAndOrdinaryAnswers) {
  start();
  const std::vector<OriginCase> cases = {
      {"https://oms.example", true},
      {"https://shop.oms.example", true},
      {"http://a.b.oms.example", true},
      {"https://preview.oms.example", true},
      {"https://pr-12.preview-host.example", true},
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"http://localhost:anything", true},
      {"http://127.0.0.1:8080", true},
      {"http://oms.example", false},
      {"https://oms.example:443", false},
      {"https://shop.oms.example:8443", false},
      {"https://evil-oms.example", false},
      {"https://OMS.example", false},
      {"https://preview.oms.example/", false},
      {"https://preview-host.example", false},
      {"http://127.0.0.1", false},
      {"https://localhost", false},
      {"https://localhost:5173", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.2:8080", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const test_http::Headers origin = {{"Origin", c.origin}};
    // An allowed origin is echoed back exactly, never answered with a wildcard. For a refused one
    // the header must be missing altogether, not empty.
    const std::optional<std::string> expected = c.allowed ? std::optional(c.origin) : std::nullopt;

    // Preflight: any path, no token, whatever it asks for.
    auto preflight = call(verb::options, "/print",
                          {{"Origin", c.origin},
                           {"Access-Control-Request-Method", "DELETE"},
                           {"Access-Control-Request-Headers", "x-custom"}});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.header("access-control-allow-origin"), expected);
    EXPECT_EQ(preflight.header("vary"), kVary);
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST");
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "authorization,content-type");
    // These names are expected for every origin; the allow-origin line is added only for allowed
    // ones. Since the sets must be equal, a new header on preflights, such as a content type,
    // fails here.
    std::set<std::string> names = {"vary", "access-control-allow-methods",
                                   "access-control-allow-headers", "content-length"};
    if (c.allowed) names.insert("access-control-allow-origin");
    EXPECT_EQ(preflight.names(), names);  // exact, lower-case names; nothing else

    // Any other answer is served either way and carries the same two headers.
    auto status = call(verb::get, "/status", origin);
    // A refused origin still gets 200. Enforcement lies with the browser, which keeps the answer
    // from the page when the allow-origin line is missing. Vary is sent in both cases, so that a
    // cache does not reuse an answer for another origin.
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.header("access-control-allow-origin"), expected);
    EXPECT_EQ(status.header("vary"), kVary);
  }
}

TEST_F(ServerTest, OriginWithBytesOutsidePrintableAsciiIsRefused) {
  start();
  test_http::Connection connection(port);
  connection.write_raw("GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nOrigin: http://localhost:5173\x80\r\n\r\n");
  auto answer = connection.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("access-control-allow-origin"), std::nullopt);
}

TEST_F(ServerTest, CorsHeadersOnEveryKindOfAnswer) {
  start(paired());
  const test_http::Headers origin = {{"Origin", "http://localhost:3000"}};
  // A copy, so that origin stays without a token for the 401 and the open-route 405 below.
  auto with_token = origin;
  with_token.emplace_back("Authorization", std::string("Bearer ") + kToken);
  // Each answer ends at a different stage: token check, routing, handler, method check, content
  // type and Host check. The 415 comes from sending "{}" with no Content-Type.
  const std::vector<test_http::Answer> answers = {
      call(verb::get, "/printers", origin),          // 401
      call(verb::get, "/nowhere", with_token),       // 404
      call(verb::get, "/jobs", with_token),          // 200
      call(verb::post, "/status", origin),           // 405
      call(verb::post, "/print", with_token, "{}"),  // 415
      call(verb::get, "/status",
           {{"Origin", "http://localhost:3000"}, {"Host", "evil.example"}}),  // 403
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.status);
    EXPECT_EQ(answer.header("access-control-allow-origin"), "http://localhost:3000");
    EXPECT_EQ(answer.header("vary"), kVary);
    EXPECT_EQ(answer.header("access-control-allow-credentials"), std::nullopt);
    EXPECT_EQ(answer.header("access-control-max-age"), std::nullopt);
  }
}

struct HostCase {
  std::optional<std::string> host;  // nothing: no Host header at all
  bool served;
};

TEST_F(ServerTest, HostCheck) {
  start();
  const std::string p = std::to_string(port);
  // The port is chosen at run time, so the rows are built from it. The wrong-port row uses the
  // neighbour below, for example 39999 for port 40000, and takes 2 when the port is 1, so that it
  // never names port 0.
  const std::vector<HostCase> cases = {
      {std::nullopt, true},
      {"127.0.0.1:" + p, true},
      {"localhost:" + p, true},
      {"LocalHost:" + p, true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"localhost:" + std::to_string(port == 1 ? 2 : port - 1), false},
      {"evil.example:" + p, false},
      {"127.0.0.1.evil.example:" + p, false},
      {"[::1]:" + p, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)"));
    test_http::Headers headers;
    // An entry with an empty name asks the client for a request with no Host line. That differs
    // from the last row of the table, where Host is present but empty and must be refused.
    if (c.host)
      headers.emplace_back("Host", *c.host);
    else
      headers.emplace_back("", "");
    auto answer = call(verb::get, "/status", headers);
    EXPECT_EQ(answer.status, c.served ? 200u : 403u);
    if (!c.served) {
      EXPECT_EQ(answer.body, "");
    }
  }
  // Two Host fields are refused even when both name this server; the name's case is no matter.
  for (const std::string& second : {"Host: 127.0.0.1:" + p, "HOST: evil.example:" + p}) {
    SCOPED_TRACE(second);
    test_http::Connection connection(port);
    // Written raw to control both lines and their case. The first Host is right in both rounds, so
    // a server that looked only at the first one would answer 200 here.
    connection.write_raw("GET /status HTTP/1.1\r\nhost: 127.0.0.1:" + p + "\r\n" + second +
                         "\r\n\r\n");
    EXPECT_EQ(connection.read().status, 403u);
  }
  // The check comes before the token check and the routes.
  EXPECT_EQ(call(verb::get, "/printers", {{"Host", "evil.example:" + p}}).status, 403);
  // Preflights come first of all.
  EXPECT_EQ(call(verb::options, "/status", {{"Host", "evil.example:" + p}}).status, 200);
}

struct AuthCase {
  std::optional<std::string> authorization;
  unsigned status;
};

TEST_F(ServerTest, TokenCheckTable) {
  // Set up before start(), so that the lines are captured from the first request on and can be
  // counted at the end.
  LogCapture log("server");
  start(paired());
  FakeCups& fake = cups;
  fake.reply("lpstat", ToolReply{});
  // The scheme is case-sensitive and followed by exactly one space, so a tab or a second blank
  // fails. The token has 36 characters; the row with 35 catches a comparison that would accept a
  // mere prefix.
  const std::vector<AuthCase> cases = {
      {std::nullopt, 401},
      {"", 401},
      {std::string("bearer ") + kToken, 401},
      {std::string("Bearer  ") + kToken, 401},
      {std::string("Token ") + kToken, 401},
      {"Bearer ", 401},
      {"Bearer wrong", 401},
      {std::string("Bearer ") + std::string(kToken).substr(0, 35), 401},
      {std::string("Bearer ") + kToken, 200},
      {std::string("Bearer\t") + kToken, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    test_http::Headers headers;
    // A missing header and an empty one are separate rows, so the line is left out only when there
    // is no value at all.
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    auto answer = call(verb::get, "/printers", headers);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(answer.body, "");
    }
  }

  // A token with a byte outside printable ASCII never reaches the comparison.
  test_http::Connection raw(port);
  // The whole correct token is sent with two extra bytes after it. Besides the 401, the count of
  // log lines below confirms that it was not compared.
  raw.write_raw("GET /printers HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nAuthorization: Bearer " + kToken + "\xC3\xA9\r\n\r\n");
  EXPECT_EQ(raw.read().status, 401);

  // "/status" never looks at the header, right or wrong.
  EXPECT_EQ(call(verb::get, "/status", {{"Authorization", "Bearer wrong"}}).status, 200);

  // One line per request that reached the comparison, never with any part of a token.
  std::vector<std::string> auth_lines;
  for (const auto& line : log.lines()) {
    if (line.find("Auth check: ") != std::string::npos) auth_lines.push_back(line);
  }
  // Every value that begins with "Bearer " is compared: two blanks, "wrong", 35 characters and
  // the right one. ("Bearer " alone arrives as "Bearer": trailing blanks are not part of a value.)
  EXPECT_EQ(auth_lines.size(), 4u);
  const std::string token = kToken;
  for (const auto& line : auth_lines) {
    EXPECT_THAT(line, ::testing::StartsWith("INFO Auth check: "));
    // Slides a window of four characters over the token, "6f1c", then "f1c2" and so on, 33 windows
    // in all, so even a shortened token in the log is caught. Adding to at, instead of subtracting
    // from the size, avoids unsigned wrap-around.
    for (std::size_t at = 0; at + 4 <= token.size(); ++at)
      EXPECT_THAT(line, Not(HasSubstr(token.substr(at, 4))));
    EXPECT_THAT(line, Not(HasSubstr("wrong")));
  }
}

TEST_F(ServerTest, WithoutATokenEveryClosedRouteIsRefused) {
  start();  // never paired
  for (const std::string& authorization :
       {std::string("Bearer "), std::string("Bearer x"), std::string("Bearer null")}) {
    // With no token stored, neither a bare scheme nor the word null may count as a match for the
    // missing value.
    SCOPED_TRACE(authorization);
    EXPECT_EQ(call(verb::get, "/printers", {{"Authorization", authorization}}).status, 401);
    EXPECT_EQ(call(verb::post, "/print",
                   {{"Authorization", authorization}, {"Content-Type", "application/json"}},
                   R"({"profile_id":"a","format":"pdf","data":""})")
                  .status,
              401);
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(ServerTest, NewTokenTakesEffectOnTheNextRequest) {
  start(paired());
  cups.reply("lpstat", ToolReply{});
  EXPECT_EQ(call(verb::get, "/printers", kAuth).status, 200);
  {
    // The inner block drops the write handle before the calls below, which make the server read
    // the same settings.
    auto settings = state->settings->write();
    settings->pair_token = "another";
  }
  EXPECT_EQ(call(verb::get, "/printers", kAuth).status, 401);
  EXPECT_EQ(call(verb::get, "/printers", {{"Authorization", "Bearer another"}}).status, 200);
}

TEST_F(ServerTest, DeclaredSizeOverTheLimitIsRefusedFirst) {
  start(paired());
  for (const std::string& request : {
           std::string(
               "GET /printers HTTP/1.1\r\n"),  // no token: the limit comes before the token check
           std::string("POST /print HTTP/1.1\r\nAuthorization: Bearer ") + kToken +
               "\r\nContent-Type: application/json\r\n",
           std::string("POST /nowhere HTTP/1.1\r\n"),
       }) {
    SCOPED_TRACE(request);
    test_http::Connection connection(port);
    // Announces 52428801 bytes, one more than 50 MiB (50 * 1024 * 1024), but sends none of them.
    // The answer must therefore come from the header alone; a server waiting for the body would
    // leave read() without one.
    connection.write_raw(request + "Host: 127.0.0.1:" + std::to_string(port) +
                         "\r\nOrigin: http://localhost:1\r\nContent-Length: 52428801\r\n\r\n");
    auto answer = connection.read();
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, "length limit exceeded");
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.header("access-control-allow-origin"), "http://localhost:1");
    // The announced body was never read, so the server cannot tell where a next request would
    // begin and gives the connection up.
    EXPECT_EQ(answer.header("connection"), "close");
  }
  EXPECT_TRUE(queued().empty());
}

const std::string kBodyHead = R"({"profile_id":"label","format":"zpl","data":")";
const std::string kBodyTail = R"("})";

// Gives a JSON body of exactly size bytes. Head and tail take 47, so 1000 yields 953 letters. The
// size must be at least 47, or the unsigned subtraction wraps to a huge count.
std::string print_body_of_size(std::size_t size) {
  return kBodyHead + std::string(size - kBodyHead.size() - kBodyTail.size(), 'A') + kBodyTail;
}

TEST_F(ServerTest, JsonBodyLimit) {
  start(paired({{"label", "Zebra"}}));
  const test_http::Headers headers = {{"Authorization", std::string("Bearer ") + kToken},
                                      {"Content-Type", "application/json"}};
  test_http::Connection connection(port);
  // 2097152 is 2 * 1024 * 1024 and still passes; the next request is one byte longer and must
  // fail. Together they fix the limit as inclusive and counted over the whole body, not just the
  // data field.
  EXPECT_EQ(connection.request(verb::post, "/print", headers, print_body_of_size(2'097'152)).status,
            200);
  auto refused = connection.request(verb::post, "/print", headers, print_body_of_size(2'097'153));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  auto big = connection.request(verb::post, "/print", headers, print_body_of_size(3'000'000));
  EXPECT_EQ(big.status, 413);
  // The refused bodies were read to their end: the same connection goes on.
  EXPECT_EQ(connection.request(verb::get, "/status").status, 200);

  // A chunked body has no declared size; it is cut off as it arrives.
  test_http::http::request<test_http::http::string_body> chunked{verb::post, "/print", 11};
  chunked.set(test_http::http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) chunked.set(name, value);
  // Chunked framing takes the place of Content-Length, so the limit can only trip on bytes
  // actually received.
  chunked.chunked(true);
  chunked.body() = print_body_of_size(2'500'000);
  test_http::http::write(connection.socket(), chunked);
  auto answer = connection.read();
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");

  // Of the four print requests only the first may have reached the queue. Its data must be as long
  // as the run of letters, 2097105, which shows that zpl data is passed on at full length.
  auto jobs_queued = queued();
  ASSERT_EQ(jobs_queued.size(), 1u);
  EXPECT_EQ(jobs_queued[0].data.size(), 2'097'152u - kBodyHead.size() - kBodyTail.size());
}

TEST_F(ServerTest, ExpectContinueIsHonoured) {
  start(paired({{"label", "Zebra"}}));
  // libcurl asks before sending a large body; a refusal needs no body at all.
  oms::HttpClient client;
  // The Expect header is given explicitly, so the 1000-byte request asks for permission as well as
  // the large one.
  const oms::Headers headers = {{"Authorization", std::string("Bearer ") + kToken},
                                {"Content-Type", "application/json"},
                                {"Expect", "100-continue"}};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/print";
  auto small = client.post(url, headers, print_body_of_size(1000));
  ASSERT_TRUE(small.has_value()) << small.error().message;
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, R"({"ok":true})");
  auto large = client.post(url, headers, print_body_of_size(3'000'000));
  ASSERT_TRUE(large.has_value()) << large.error().message;
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ(large->body, "Failed to buffer the request body: length limit exceeded");
  // Only the small body became a job; the refused one left nothing behind.
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(ServerTest, UnparsableRequestGetsBadRequest) {
  start();
  test_http::Connection connection(port);
  // The length cannot be parsed, so the end of the message is unknown. The server answers 400 and
  // then has to close, as nothing after it could be read reliably.
  connection.write_raw("GET /status HTTP/1.1\r\nContent-Length: x\r\n\r\n");
  auto answer = connection.read();
  EXPECT_EQ(answer.status, 400);
  EXPECT_TRUE(connection.closed_by_peer());
}

TEST_F(ServerTest, PortTakenFailsWithAReason) {
  start();
  std::promise<Result<std::uint16_t>> bound;
  // Set up by hand, since start_with() asserts success and would overwrite the state and port of
  // the first server.
  server::ServerOptions options;
  options.port = port;  // already ours
  options.on_listening = [&bound](Result<std::uint16_t> outcome) {
    bound.set_value(std::move(outcome));
  };
  // Capture begins before the second server starts and ends only after the outcome has arrived, so
  // that the message from the failed bind falls in between. Waiting on the future also keeps bound
  // alive until the callback has used it.
  testing::internal::CaptureStderr();
  auto other = server::start_server(runtime, *shell, *sender, std::move(options));
  auto outcome = bound.get_future().get();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome.has_value());
  // 98 is EADDRINUSE on Linux, so this line ties the test to that platform.
  EXPECT_THAT(outcome.error().message, HasSubstr("(os error 98)"));
  EXPECT_THAT(err, HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(err, HasSubstr("Address already in use"));
  // Exactly one line break: the failure is reported once and on a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // The state is whole, and the first server still answers.
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(call(verb::get, "/status").status, 200);
}

}  // namespace
