/*
 * Asks CUPS for one printer's supported and default media and turns the answer into measured,
 * labelled sizes, or into JSON built from them. Each listed name goes through config::media_size,
 * and one it can't measure is left out. The default is read separately and isn't measured, so it
 * may name a medium the list doesn't hold.
 */
#include "cups/media.hpp"

#include "config/profile_options.hpp"
#include "cups/connection.hpp"

namespace cups {

Result<PrinterMedia> printer_media(const std::string& printer, std::chrono::milliseconds limit,
                                   std::stop_token stop) {
  auto connection = Connection::open(limit, std::move(stop));
  if (!connection) return std::unexpected(connection.error());

  // HTTP_URI_CODING_ALL percent-encodes the printer's name, so "Büro" in UTF-8 travels as
  // "B%C3%BCro" and stays one path component.
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                   "/printers/%s", printer.c_str());
  static const char* const kWanted[] = {"media-supported", "media-default"};
  Ipp request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  auto answer = connection->request(std::move(request), limit);
  if (!answer) {
    if (connection->status() == IPP_STATUS_ERROR_NOT_FOUND)
      return fail("CUPS doesn't know the printer '" + printer + "'");
    return fail("Get-Printer-Attributes failed: " + answer.error().message);
  }

  PrinterMedia result;
  if (ipp_attribute_t* attr = ippFindAttribute(answer->get(), "media-default", IPP_TAG_ZERO)) {
    // An absent or empty default leaves the optional unset, which printer_media_to_json() writes
    // as null.
    if (const char* name = ippGetString(attr, 0, nullptr); name && *name)
      result.default_media = name;
  }
  if (ipp_attribute_t* attr = ippFindAttribute(answer->get(), "media-supported", IPP_TAG_ZERO)) {
    for (int i = 0; i < ippGetCount(attr); ++i) {
      const char* name = ippGetString(attr, i, nullptr);
      // "custom_min_…"/"custom_max_…" are the bounds of custom sizes, not sizes.
      if (name == nullptr || std::string_view(name).starts_with("custom_m")) continue;
      // The size is the condition for an entry: a name without one is skipped before its label is
      // made, so the entries all have a width and a length.
      auto size = config::media_size(name);
      if (!size) continue;
      result.media.push_back({name, config::media_label(name), size->width_mm, size->length_mm});
    }
  }
  return result;
}

ordered_json printer_media_to_json(const PrinterMedia& media) {
  ordered_json list = ordered_json::array();
  for (const auto& m : media.media) {
    list.push_back({{"name", m.name},
                    {"label", m.label},
                    {"width_mm", m.width_mm},
                    {"length_mm", m.length_mm}});
  }
  return {{"default", media.default_media ? ordered_json(*media.default_media) : ordered_json()},
          {"media", std::move(list)}};
}

}  // namespace cups
