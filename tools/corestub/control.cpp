// The stub's control interface: JSON in, JSON out, under "/_stub/".
#include <nlohmann/json.hpp>

#include "commons/text/strings.h"
#include "tools/corestub/server.h"

namespace corestub {
namespace {

using nlohmann::json;

// Writes compact JSON and replaces invalid UTF-8 instead of throwing, which is why PutBytes also
// supplies the exact bytes in Base64.
std::string Dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An array of [name, value] pairs rather than an object, so repeated names and their order
// survive.
json Headers(const HeaderList& h) {
  json out = json::array();
  for (const auto& [n, v] : h) out.push_back(json::array({n, v}));
  return out;
}

// Bytes are given twice: as text (invalid UTF-8 replaced) and exactly.
void PutBytes(json& j, const char* key, const std::string& bytes) {
  j[key] = bytes;
  // For example, key "payload" also yields "payloadBase64".
  j[std::string(key) + "Base64"] = commons::text::Base64Encode(bytes);
}

// lean: a body's size in place of its bytes, for a test that needs only
// what came and in which order.
void PutBody(json& j, const char* key, const std::string& bytes, bool lean) {
  if (lean) {
    // For example, a 12-byte payload becomes "payloadSize": 12, and neither "payload" nor
    // "payloadBase64" is written.
    j[std::string(key) + "Size"] = bytes.size();
  } else {
    PutBytes(j, key, bytes);
  }
}

// Lean mode trims only the payload; ids, headers and receive times are still listed for each
// invocation.
json InvocationsJson(const std::vector<Invocation>& list, bool lean) {
  json out = json::array();
  for (const auto& i : list) {
    json j = {{"invocationId", i.invocationId},     {"function", i.function},
              {"invocationType", i.invocationType}, {"clientContext", i.clientContext},
              {"headers", Headers(i.headers)},      {"receivedMonotonicNs", i.receivedMonotonicNs}};
    PutBody(j, "payload", i.payload, lean);
    out.push_back(std::move(j));
  }
  return out;
}

json AnswersJson(const std::vector<WorkAnswer>& list) {
  json out = json::array();
  for (const auto& a : list) {
    json j = {{"function", a.function},
              {"invocationId", a.invocationId},
              {"functionError", a.functionError},
              {"headers", Headers(a.headers)}};
    PutBytes(j, "body", a.body);
    out.push_back(std::move(j));
  }
  return out;
}

json CountersJson(const Counters& c) {
  return {{"connections", c.connections},
          {"requests", c.requests},
          {"invocations", c.invocations},
          {"invocationsByFunction", c.invocationsByFunction},
          {"workItemsServed", c.workItemsServed},
          {"workResults", c.workResults},
          {"handlerErrors", c.handlerErrors},
          {"logBatches", c.logBatches},
          {"waiting", c.waiting},
          {"stalled", c.stalled},
          {"stalledNow", c.stalledNow}};
}

// A text member, or the Base64 form under key+"Base64" when that is given.
bool GetBytes(const json& j, const std::string& key, std::string& out) {
  // When both forms are given, the Base64 form wins. Bad Base64 fails the whole member rather than
  // falling back to the text form.
  auto b = j.find(key + "Base64");
  if (b != j.end()) {
    if (!b->is_string()) return false;
    auto decoded = commons::text::Base64Decode(b->get<std::string>());
    if (decoded.err) return false;
    out = std::move(decoded.value);
    return true;
  }
  auto t = j.find(key);
  // A missing member leaves `out` as it was and still counts as success, so the caller's empty
  // default stands.
  if (t == j.end()) return true;
  if (!t->is_string()) return false;
  out = t->get<std::string>();
  return true;
}

bool GetText(const json& j, const char* key, std::string& out) {
  auto t = j.find(key);
  if (t == j.end()) return true;
  if (!t->is_string()) return false;
  out = t->get<std::string>();
  return true;
}

// Every member is optional except method and path. A member of the wrong type or out of range
// rejects the whole script, and nothing from it is applied.
bool ParseScript(const json& j, ScriptedReply& s) {
  if (!GetText(j, "method", s.method) || !GetText(j, "path", s.path) ||
      !GetText(j, "reason", s.reason) || !GetBytes(j, "body", s.body)) {
    return false;
  }
  // Checked after reading because a missing method or path leaves its field empty.
  if (s.method.empty() || s.path.empty()) return false;
  if (auto st = j.find("status"); st != j.end()) {
    // For example, 99 or 1000 is refused; without "status", `s` keeps the value it already held.
    if (!st->is_number_integer() || st->get<int>() < 100 || st->get<int>() > 999) return false;
    s.status = st->get<int>();
  }
  if (auto t = j.find("times"); t != j.end()) {
    if (!t->is_number_integer() || t->get<int>() < 1) return false;
    s.times = t->get<int>();
  }
  // Both flags are read the same way, through pointers into `s`.
  for (auto [key, flag] : {std::pair{"truncate", &s.truncate}, std::pair{"stall", &s.stall}}) {
    if (auto f = j.find(key); f != j.end()) {
      if (!f->is_boolean()) return false;
      *flag = f->get<bool>();
    }
  }
  if (auto h = j.find("headers"); h != j.end()) {
    if (!h->is_object()) return false;
    // nlohmann::json objects iterate sorted by name, so scripted headers come out in name order,
    // not in the order written.
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return false;
      s.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return true;
}

}  // namespace

// Dispatches on method and path. Every answer is JSON: 400 for a bad body, 404 for anything
// unmatched, including a known path with the wrong method.
void Server::HandleControl(const std::string& target, const Request& req, Response& out) {
  const size_t query = target.find('?');
  const std::string path = target.substr(0, query);
  // Only the exact query "lean" turns it on; "lean=1" or "x&lean" is not lean.
  const bool lean = query != std::string::npos && target.substr(query + 1) == "lean";
  auto answer = [&](int status, const json& body) {
    out.status = status;
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = Dump(body);
  };
  auto bad = [&](const std::string& why) { answer(400, {{"error", why}}); };
  const bool post = req.method == "POST";
  const bool get = req.method == "GET";
  json in;
  // A POST body is parsed before the path is looked at, so a non-object body is a 400 even on an
  // unknown path. A GET body is never read.
  if (post && !req.body.empty()) {
    in = json::parse(req.body, nullptr, false);
    // With exceptions turned off, parse returns a discarded value for bad JSON instead of
    // throwing.
    if (in.is_discarded() || !in.is_object()) return bad("the body is not a JSON object");
  } else if (post) {
    in = json::object();
  }

  if (post && path == "/_stub/work") {
    std::string function, payload, clientContext;
    if (!GetText(in, "function", function) || !GetBytes(in, "payload", payload) ||
        !GetText(in, "clientContext", clientContext)) {
      return bad("function, payload and clientContext must be texts");
    }
    // The payload may arrive as text or as "payloadBase64". The returned id is the one later
    // records of this work item carry.
    const std::string id = EnqueueWork(function, std::move(payload), std::move(clientContext));
    return answer(200, {{"invocationId", id}});
  }
  if (post && path == "/_stub/result") {
    std::string function;
    ProgrammedResult r;
    if (!GetText(in, "function", function) || !GetBytes(in, "payload", r.payload) ||
        !GetText(in, "functionError", r.functionError)) {
      return bad("function, payload and functionError must be texts");
    }
    SetResult(function, std::move(r));
    return answer(200, json::object());
  }
  if (post && path == "/_stub/script") {
    ScriptedReply s;
    if (!ParseScript(in, s)) return bad("a script needs method and path, and well-typed members");
    Script(std::move(s));
    return answer(200, json::object());
  }
  if (post && path == "/_stub/release") return answer(200, {{"released", Release()}});
  if (post && path == "/_stub/reset") {
    Reset();
    return answer(200, json::object());
  }
  if (get && path == "/_stub/received") {
    json logs = json::array();
    for (const auto& b : LogBatches()) {
      json j = {{"headers", Headers(b.headers)}};
      PutBody(j, "body", b.body, lean);
      json events = json::array();
      for (const auto& e : b.events) {
        events.push_back({{"logGroupName", e.logGroupName},
                          {"logStreamName", e.logStreamName},
                          {"timestamp", e.timestamp},
                          {"message", e.message}});
      }
      j["events"] = std::move(events);
      logs.push_back(std::move(j));
    }
    json requests = json::array();
    for (const auto& r : Requests()) {
      requests.push_back({{"method", r.method},
                          {"target", r.target},
                          {"headers", Headers(r.headers)},
                          {"bodySize", r.bodySize}});
    }
    // Lean affects only invocation payloads and log-batch bodies; work results and handler errors
    // always carry their full bodies.
    return answer(200, {{"invocations", InvocationsJson(Invocations(), lean)},
                        {"workResults", AnswersJson(WorkResults())},
                        {"handlerErrors", AnswersJson(HandlerErrors())},
                        {"logBatches", std::move(logs)},
                        {"requests", std::move(requests)}});
  }
  if (get && path == "/_stub/counters") return answer(200, CountersJson(GetCounters()));
  // The fallback for every method and path not matched above.
  answer(404, {{"error", "unknown control request"}});
}

}  // namespace corestub
