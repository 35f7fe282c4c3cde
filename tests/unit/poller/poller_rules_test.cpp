// The poller's pure rules: format choice, printer choice, document URL, poll body decoding, the
// back-off table and the causes of no answer.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "poller/cloud_poller.hpp"

using namespace std::chrono_literals;
using poller::OmsPrintJob;
using printer::PrinterInfo;

// The rows cover three steps. A URL ending in .zpl, in any case, gives zpl. Otherwise "zpl" in the
// URL's path gives zpl if the profile contains "cdek" or "post" in lower case. The rest is pdf:
// label.zpl?sig=1 fails the first step because of its query, and the second because its profile is
// receipt_a4.
TEST(ChooseFormat, FromUrlAsReceivedAndProfile) {
  struct Case {
    const char* url;
    const char* profile;
    const char* format;
  };
  const Case cases[] = {
      {"/files/label-1.zpl", "receipt_a4", "zpl"},             // .zpl wins whatever the profile
      {"https://oms.example/x/LABEL.ZPL", "anything", "zpl"},  // case of the URL ignored
      {"https://oms.example/labels/1.pdf", "label_cdek", "pdf"},
      {"https://oms.example/ZPL/label-7", "label_post",
       "zpl"},  // capitals anywhere, cdek/post profile
      {"https://oms.example/zpl/label.pdf", "label_post", "zpl"},
      {"https://oms.example/zpl/receipt.pdf", "receipt_a4", "pdf"},  // zpl folder, other profile
      {"https://oms.example/zpl/label", "LABEL_CDEK", "pdf"},  // profile check is case-sensitive
      {"https://oms.example/zpl/label", "my_post_office", "zpl"},  // "post" anywhere in the profile
      {"https://oms.example/label.zpl?sig=1", "receipt_a4", "pdf"},  // must end with .zpl
      {"", "label_cdek", "pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(poller::choose_format(c.url, c.profile), c.format) << c.url << " / " << c.profile;
  }
}

TEST(ChoosePrinter, MappedProfileDefaultAndFailures) {
  const std::map<std::string, std::string> profiles = {{"label_cdek", "Zebra"}, {"receipt_a4", ""}};
  // Counts calls to the fake printer lists, which share it by reference. It is reset for each row,
  // so a row can require that no listing took place.
  int listings = 0;
  auto with_default = [&]() -> Result<std::vector<PrinterInfo>> {
    ++listings;
    // Two printers are marked as default on purpose: the first one, Laser, must be chosen.
    return std::vector<PrinterInfo>{{"Office", false}, {"Laser", true}, {"Other", true}};
  };
  auto without_default = [&]() -> Result<std::vector<PrinterInfo>> {
    ++listings;
    return std::vector<PrinterInfo>{{"Office", false}};
  };
  auto failing = [&]() -> Result<std::vector<PrinterInfo>> {
    ++listings;
    return std::unexpected(Error("lpstat -e failed", {"No such file or directory (os error 2)"}));
  };

  struct Case {
    const char* profile;
    poller::ListPrinters list;
    // The second text passed to Error is its cause and is joined to the message with ": ", as the
    // last row shows.
    std::string expected;  // printer name, or the failure message
    bool ok;
    int listings;
  };
  const Case cases[] = {
      {"label_cdek", failing, "Zebra", true, 0},  // mapped: no listing at all
      {"receipt_a4", failing, "", true, 0},       // an empty mapped name is used as it is
      {"label_post", with_default, "Laser", true, 1},
      {"LABEL_CDEK", with_default, "Laser", true, 1},  // keys are case-sensitive
      {"LABEL_CDEK", without_default,
       "Profile 'LABEL_CDEK' not configured and no default printer found.", false, 1},
      {"label_post", failing,
       "Failed to list printers: lpstat -e failed: No such file or directory (os error 2)", false,
       1},
  };
  for (const auto& c : cases) {
    listings = 0;
    auto chosen = poller::choose_printer(c.profile, profiles, c.list);
    ASSERT_EQ(chosen.has_value(), c.ok) << c.profile;
    EXPECT_EQ(c.ok ? *chosen : chosen.error().message, c.expected) << c.profile;
    EXPECT_EQ(listings, c.listings) << c.profile;
  }
}

// A leading slash alone decides. "//cdn.example/a.pdf" is therefore appended to the base and not
// read as a URL on another host, while "files/a.pdf" without a slash stays as it is.
TEST(ResolveDocumentUrl, PathsJoinTheBaseOthersStayAsTheyAre) {
  const std::string base = "https://oms.example";
  EXPECT_EQ(poller::resolve_document_url(base, "/files/label-1.zpl"),
            "https://oms.example/files/label-1.zpl");
  EXPECT_EQ(poller::resolve_document_url(base, "//cdn.example/a.pdf"),
            "https://oms.example//cdn.example/a.pdf");
  EXPECT_EQ(poller::resolve_document_url(base, "https://cdn.example/a.pdf"),
            "https://cdn.example/a.pdf");
  EXPECT_EQ(poller::resolve_document_url(base, "files/a.pdf"), "files/a.pdf");
  EXPECT_EQ(poller::resolve_document_url(base, ""), "");
}

TEST(DecodePollResponse, AllOrNothing) {
  auto ok = poller::decode_poll_response(
      R"({"jobs":[{"id":"a","document_url":"/a.zpl","printer_profile":"label_cdek","extra":1},)"
      R"({"printer_profile":"p","document_url":"u","id":"b"}],"next":"ignored"})");
  ASSERT_TRUE(ok);
  // The order of the fields and unknown keys make no difference, and the jobs keep the order of
  // the array.
  EXPECT_EQ(ok->jobs, (std::vector<OmsPrintJob>{{"a", "/a.zpl", "label_cdek"}, {"b", "u", "p"}}));

  auto empty = poller::decode_poll_response(R"( {"jobs": []} )");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->jobs.empty());

  // Each body must fail as a whole. In the row with two jobs the first is complete, yet the
  // missing field in the second rejects both. The last row holds a byte that is not valid UTF-8.
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({})",
      R"({"jobs":null})",
      R"({"jobs":{}})",
      R"({"jobs":[{"id":1,"document_url":"u","printer_profile":"p"}]})",
      R"({"jobs":[{"id":"a","document_url":"u","printer_profile":"p"},{"id":"b","document_url":"u"}]})",
      R"({"jobs":[{"id":"a","document_url":null,"printer_profile":"p"}]})",
      R"({"jobs":["a"]})",
      R"({"jobs":[]} trailing)",
      "{\"jobs\":[{\"id\":\"\xff\",\"document_url\":\"u\",\"printer_profile\":\"p\"}]}",
  };
  for (const char* body : bad) EXPECT_FALSE(poller::decode_poll_response(body)) << body;
}

TEST(BackoffWait, DoublesFromFourSecondsAndStopsAtSixty) {
  // The wait is 4 seconds doubled once per counter step: 3 gives 4 * 8 = 32, and 4 would give 64
  // and is cut to 60. Negative counters act as 0. The largest counter must give 60 too, so the
  // doubling may not overflow before the limit is applied.
  const std::pair<int, std::chrono::milliseconds> table[] = {
      {-3, 4s}, {0, 4s},  {1, 8s},     {2, 16s},         {3, 32s},
      {4, 60s}, {5, 60s}, {1000, 60s}, {INT32_MAX, 60s},
  };
  for (auto [counter, wait] : table)
    EXPECT_EQ(poller::backoff_wait(counter, 4s, 60s), wait) << counter;
}

// Why the OMS gave no answer, from curl's code and the connect's error number: the words the
// merchant reads come from this, never from curl's text.
TEST(NoAnswerCause, FromCurlCodeAndErrno) {
  using oms::NoAnswer;
  // os_errno picks the cause in the CURLE_COULDNT_CONNECT rows, where 0 means no error number is
  // known and gives other. For a failed receive, ECONNRESET changes nothing: the cause stays
  // other.
  struct Case {
    CURLcode code;
    long os_errno;
    NoAnswer cause;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, NoAnswer::refused},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, NoAnswer::no_network},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, NoAnswer::no_network},
      {CURLE_COULDNT_CONNECT, ENETDOWN, NoAnswer::no_network},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, NoAnswer::timed_out},
      {CURLE_COULDNT_CONNECT, 0, NoAnswer::other},
      {CURLE_OPERATION_TIMEDOUT, 0, NoAnswer::timed_out},
      {CURLE_COULDNT_RESOLVE_HOST, 0, NoAnswer::name_not_found},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, NoAnswer::name_not_found},
      {CURLE_PEER_FAILED_VERIFICATION, 0, NoAnswer::certificate},
      {CURLE_SSL_CACERT_BADFILE, 0, NoAnswer::certificate},
      {CURLE_SSL_CERTPROBLEM, 0, NoAnswer::certificate},
      {CURLE_SSL_ISSUER_ERROR, 0, NoAnswer::certificate},
      {CURLE_SSL_CONNECT_ERROR, 0, NoAnswer::other},  // a handshake that failed for other reasons
      {CURLE_GOT_NOTHING, 0, NoAnswer::other},
      {CURLE_RECV_ERROR, ECONNRESET, NoAnswer::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oms::classify_no_answer(c.code, c.os_errno), c.cause)
        << curl_easy_strerror(c.code) << " / errno " << c.os_errno;
  }
  // The names are fixed as text here, so renaming an enum value must not change them.
  EXPECT_EQ(oms::no_answer_name(NoAnswer::name_not_found), "name_not_found");
  EXPECT_EQ(oms::no_answer_name(NoAnswer::other), "other");
}
