// The poll-response decoder: any body from the cloud is decoded or refused whole, never crashes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "poller/cloud_poller.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto decoded = poller::decode_poll_response(body)) {
    // What was decoded is used to build URLs and pick formats: those never crash either.
    for (const auto& job : decoded->jobs) {
      const std::string url =
          poller::resolve_document_url("http://127.0.0.1:18998", job.document_url);
      const std::string format = poller::choose_format(url, job.printer_profile);
      if (format != "zpl" && format != "pdf") std::abort();
    }
  }
  return 0;
}
