// "/print" with a client_ref, on the real server: the record is taken before the printer listing
// (slow here), requests that meet it queue nothing and get the first answer, whatever it was.
#include <future>

#include "fixture.hpp"

namespace {

using test_http::http::verb;

const test_http::Headers kJson = {{"Authorization", std::string("Bearer ") + kToken},
                                  {"Content-Type", "application/json"}};

std::string body(const std::string& profile, const std::string& ref) {
  return nlohmann::json{
      {"profile_id", profile}, {"format", "zpl"}, {"data", "XlhB"}, {"client_ref", ref}}
      .dump();
}

std::size_t listings(const FakeCups& cups) {
  std::size_t n = 0;
  for (const auto& call : cups.calls()) n += call.argv.size() > 1 && call.argv[1] == "-e";
  return n;
}

TEST_F(ServerTest, OneClientRefQueuesOneJob) {
  cups.reply("lpstat", "-e", {.out = "Zebra\nOffice\n", .delay = std::chrono::milliseconds(800)});
  cups.reply("lpstat", "-d", {.out = "system default destination: Office\n"});
  start(paired({{"label", "Zebra"}}));

  // Two at once while the listing runs: the record is there before it ends.
  auto a = std::async(std::launch::async,
                      [&] { return call(verb::post, "/print", kJson, body("other", "r-1")); });
  auto b = std::async(std::launch::async,
                      [&] { return call(verb::post, "/print", kJson, body("other", "r-1")); });
  ASSERT_TRUE(
      wait_until([&] { return history->list("r-1").size() == 1; }, std::chrono::milliseconds(600)));
  EXPECT_EQ(history->list("r-1")[0].printer, "");
  const auto first = a.get();
  const auto second = b.get();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true})");
  EXPECT_EQ(second.status, first.status);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(listings(cups), 1u);
  // Again once answered: at once, the same.
  const auto again = call(verb::post, "/print", kJson, body("other", "r-1"));
  EXPECT_EQ(again.body, first.body);
  auto sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].printer_name, "Office");
  EXPECT_EQ(sent[0].record, history->list("r-1")[0].id);

  // Refused (no default printer): the record ends failed with the answer's words, and the
  // same ref gets that answer again without another listing.
  cups.reply("lpstat", "-d", {.out = "no system default destination\n"});
  const auto refused = call(verb::post, "/print", kJson, body("other", "r-2"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(
      refused.body,
      R"({"ok":false,"error":"Profile 'other' is not configured and no default printer found."})");
  const std::size_t before = listings(cups);
  const auto repeated = call(verb::post, "/print", kJson, body("other", "r-2"));
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.body, refused.body);
  EXPECT_EQ(listings(cups), before);
  const auto record = history->list("r-2");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0].state, "failed");
  EXPECT_EQ(record[0].message, "Profile 'other' is not configured and no default printer found.");
  EXPECT_TRUE(queued().empty());
}

}  // namespace
