#include "server/handlers.hpp"

#include "build_config.hpp"
#include "json_strict.hpp"
#include "logging.hpp"
#include "printer/printer.hpp"
#include "server/blocking.hpp"

namespace server {

namespace {

Reply print_answer(unsigned status, std::optional<std::string> error) {
  ordered_json body = ordered_json::object();
  body["ok"] = !error.has_value();
  if (error) body["error"] = std::move(*error);
  return Reply{status, dump_compact(body)};
}

}  // namespace

boost::asio::awaitable<Reply> handle_status(std::shared_ptr<ServerState> state) {
  bool authorized = false;
  {
    auto settings = co_await state->settings->async_read();
    authorized = settings->pair_token.has_value();
  }
  std::string body = R"({"ok":true,"version":")";
  body.append(build::version).append(R"(","authorized":)").append(authorized ? "true" : "false").append("}");
  co_return Reply{200, std::move(body)};
}

boost::asio::awaitable<Reply> handle_printers() {
  auto printers = co_await run_blocking([] { return printer::list_printers(); });
  if (!printers) {
    logging::get("server").error("Failed to list printers: {}", printers.error().full());
    co_return Reply{500, R"({"printers":[]})"};
  }
  co_return Reply{200, R"({"printers":)" + printer::printers_to_json(*printers) + "}"};
}

boost::asio::awaitable<Reply> handle_print(std::shared_ptr<ServerState> state, PrintRequest request) {
  auto settings = co_await state->settings->async_read();  // held until the job is sent

  std::string printer_name;
  if (auto mapped = settings->profiles.find(request.profile_id); mapped != settings->profiles.end()) {
    printer_name = mapped->second;
  } else {
    auto printers = co_await run_blocking([] { return printer::list_printers(); });
    if (!printers) co_return print_answer(500, "Failed to query system printers: " + printers.error().full());
    auto fallback = std::ranges::find_if(*printers, &printer::PrinterInfo::is_default);
    if (fallback == printers->end()) {
      co_return print_answer(400, "Profile '" + request.profile_id + "' is not configured and no default printer found.");
    }
    logging::get("server").warn("Профиль '{}' не настроен. Используем принтер по умолчанию: {}", request.profile_id,
                                fallback->name);
    printer_name = fallback->name;
  }

  queue::PrintJob job;
  job.printer_name = std::move(printer_name);
  job.format = std::move(request.format);
  job.data = std::move(request.data);
  auto sent = state->job_tx.send(std::move(job));
  settings.release();
  if (!sent) co_return print_answer(500, "Failed to queue print job");
  co_return print_answer(200, std::nullopt);
}

}  // namespace server
