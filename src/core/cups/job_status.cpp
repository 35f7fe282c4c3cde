/*
 * Builds IPP requests, sends them over the caller's connection within a time limit, and turns the
 * answers into plain structs. A job's state comes either from asking about the job or from a
 * subscription's events, and both go through the same helpers, so the words match those in the
 * history. A subscription is created first; its id then serves to renew it, fetch events and
 * cancel it. On an error the connection's status still tells a refusal from a lost connection, so
 * callers read it before the next request.
 */
#include "cups/job_status.hpp"

#include <algorithm>
#include <string_view>

namespace cups {

namespace {

// A value outside the seven listed becomes "unknown", which is_end_state counts as an end: a
// follower given it stops following the job.
std::string state_name(int state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
      return "pending";
    case IPP_JSTATE_HELD:
      return "held";
    case IPP_JSTATE_PROCESSING:
      return "processing";
    case IPP_JSTATE_STOPPED:
      return "stopped";
    case IPP_JSTATE_CANCELED:
      return "canceled";
    case IPP_JSTATE_ABORTED:
      return "aborted";
    case IPP_JSTATE_COMPLETED:
      return "completed";
    default:
      return "unknown";
  }
}

// The values "none" alone give an empty string; two real keywords give "a,b" without spaces.
std::string keywords(ipp_attribute_t* attr) {
  std::string joined;
  for (int i = 0; i < ippGetCount(attr); ++i) {
    const char* word = ippGetString(attr, i, nullptr);
    if (word == nullptr || std::string_view(word) == "none") continue;
    if (!joined.empty()) joined += ",";
    joined += word;
  }
  return joined;
}

std::string text(ipp_attribute_t* attr) {
  const char* value = ippGetString(attr, 0, nullptr);
  return value ? value : "";
}

Ipp subscription_request(ipp_op_t operation, int subscription) {
  Ipp request = new_request(operation);
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                subscription);
  return request;
}

}  // namespace

Result<std::optional<JobStatus>> job_status(Connection& cups, int job_id,
                                            std::chrono::milliseconds limit) {
  static const char* const kWanted[] = {"job-state", "job-state-reasons",
                                        "job-printer-state-message"};
  Ipp request = new_request(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  auto answer = cups.request(std::move(request), limit);
  if (!answer) {
    // Not found is an answer here, not a failure: the empty optional lets the caller look for the
    // job's end among the events before giving it up.
    if (cups.status() == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<JobStatus>();
    return std::unexpected(answer.error());
  }
  JobStatus status;
  // Stays so when the answer carries no job-state.
  status.state = "unknown";
  if (auto* attr = ippFindAttribute(answer->get(), "job-state", IPP_TAG_ENUM)) {
    status.state = state_name(ippGetInteger(attr, 0));
  }
  if (auto* attr = ippFindAttribute(answer->get(), "job-state-reasons", IPP_TAG_KEYWORD)) {
    status.reason = keywords(attr);
  }
  if (auto* attr = ippFindAttribute(answer->get(), "job-printer-state-message", IPP_TAG_TEXT)) {
    status.message = text(attr);
  }
  return std::optional<JobStatus>(std::move(status));
}

Result<int> create_subscription(Connection& cups, std::chrono::seconds lease,
                                std::chrono::milliseconds limit) {
  // "job-state-changed" covers every change of state; "job-completed" is asked for by name
  // because some servers keep it apart.
  static const char* const kEvents[] = {"job-state-changed", "job-completed"};
  Ipp request = new_request(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
               "ippget");
  ippAddStrings(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                static_cast<int>(std::size(kEvents)), nullptr, kEvents);
  ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                static_cast<int>(lease.count()));
  auto answer = cups.request(std::move(request), limit);
  if (!answer) return std::unexpected(answer.error());
  auto* id = ippFindAttribute(answer->get(), "notify-subscription-id", IPP_TAG_INTEGER);
  // Without the id the subscription could be neither read, renewed nor cancelled, so this counts
  // as a failure.
  if (id == nullptr) return fail("CUPS created a subscription without an id");
  return ippGetInteger(id, 0);
}

// Success means the lease counts anew; the caller keeps the time of renewal itself, as nothing
// from the answer is returned.
Result<void> renew_subscription(Connection& cups, int subscription, std::chrono::seconds lease,
                                std::chrono::milliseconds limit) {
  Ipp request = subscription_request(IPP_OP_RENEW_SUBSCRIPTION, subscription);
  ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                static_cast<int>(lease.count()));
  auto answer = cups.request(std::move(request), limit);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<void> cancel_subscription(Connection& cups, int subscription,
                                 std::chrono::milliseconds limit) {
  auto answer = cups.request(subscription_request(IPP_OP_CANCEL_SUBSCRIPTION, subscription), limit);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<Notifications> notifications(Connection& cups, int subscription, int sequence,
                                    std::chrono::milliseconds limit) {
  Ipp request = new_request(IPP_OP_GET_NOTIFICATIONS);
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                subscription);
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                sequence);
  auto answer = cups.request(std::move(request), limit);
  if (!answer) return std::unexpected(answer.error());

  // One event per group of event attributes; groups are separated by an unnamed attribute.
  Notifications result;
  JobEvent event;
  bool has_sequence = false;
  // Closes the event gathered so far. Events without a job still move the sequence numbers, since
  // the caller takes a jump in them for lost events: with number 5 about a printer and 6 about job
  // 12, first is 5, last is 6, and only 6 is listed. The event is reset afterwards so that nothing
  // leaks into the next one.
  auto finish = [&] {
    if (has_sequence && result.first_sequence == 0) result.first_sequence = event.sequence;
    if (has_sequence) result.last_sequence = std::max(result.last_sequence, event.sequence);
    if (has_sequence && event.job_id > 0) result.events.push_back(std::move(event));
    event = JobEvent{};
    has_sequence = false;
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(answer->get()); attr;
       attr = ippNextAttribute(answer->get())) {
    const char* name = ippGetName(attr);
    // Attributes of other groups, such as those of the operation, also end an event. Calling
    // finish several times in a row is harmless: without a sequence number it only resets.
    if (name == nullptr || ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION) {
      finish();
      continue;
    }
    const std::string_view key = name;
    if (key == "notify-sequence-number") {
      event.sequence = ippGetInteger(attr, 0);
      has_sequence = true;
    } else if (key == "notify-job-id") {
      event.job_id = ippGetInteger(attr, 0);
    } else if (key == "job-state") {
      // An event that carries no job-state keeps an empty state, which is not an end state.
      event.status.state = state_name(ippGetInteger(attr, 0));
    } else if (key == "job-state-reasons") {
      event.status.reason = keywords(attr);
    } else if (key == "notify-text") {
      event.status.message = text(attr);
    }
  }
  // The last group has no separator after it, so its event would be missed without this call.
  finish();
  return result;
}

}  // namespace cups
