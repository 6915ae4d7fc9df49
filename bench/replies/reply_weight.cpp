// What decoding a reply costs: for each shape of reply, the peak memory the
// reader adds while it decodes (bytes of RSS per byte of reply) and the time
// it takes. Each case runs in a child process of its own, so that one case's
// freed memory does not hide the next one's.
//
//     reply_weight            # every case at 16 MB
//     reply_weight 64         # every case at 64 MB
//     reply_weight 16 json    # the cases whose format or shape holds "json"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "private/protocol/json/jsonutil/jsonutil.h"
#include "private/protocol/xml/xmlutil/unmarshal.h"
#include "service/skylanternlogs/records.h"
#include "service/tkr/api.h"

namespace {

// A value of /proc/self/status, in bytes.
size_t StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// Resets the peak to what the process holds now.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Case {
  const char* format;
  const char* shape;
  std::string_view head, unit, tail;
  bool numbered = false;  // the unit's "#" becomes the unit's number
};

std::string Body(const Case& c, size_t size) {
  std::string out;
  out.reserve(size + 64);
  out += c.head;
  std::string unit(c.unit);
  for (size_t i = 0;; ++i) {
    if (c.numbered) {
      unit = c.unit;
      unit.replace(unit.find('#'), 1, std::to_string(i));
    }
    if (out.size() + unit.size() + c.tail.size() > size) break;
    out += unit;
  }
  out += c.tail;
  return out;
}

const Case kCases[] = {
    {"xml", "empty elements", "<AssumeRoleResponse><AssumeRoleResult>", "<a/>",
     "</AssumeRoleResult></AssumeRoleResponse>"},
    {"xml", "elements with text", "<AssumeRoleResponse><AssumeRoleResult>", "<Item>value</Item>",
     "</AssumeRoleResult></AssumeRoleResponse>"},
    {"xml", "elements with an attribute", "<AssumeRoleResponse><AssumeRoleResult>", "<a k=\"v\"/>",
     "</AssumeRoleResult></AssumeRoleResponse>"},
    {"xml", "elements of distinct names", "<AssumeRoleResponse><AssumeRoleResult>", "<a#/>",
     "</AssumeRoleResult></AssumeRoleResponse>", true},
    {"xml", "nested elements", "<AssumeRoleResponse><AssumeRoleResult>", "<a><b><c/></b></a>",
     "</AssumeRoleResult></AssumeRoleResponse>"},
    {"xml", "one long text", "<AssumeRoleResponse><AssumeRoleResult><Text>", "x",
     "</Text></AssumeRoleResult></AssumeRoleResponse>"},
    {"json", "one long string", "{\"x\":\"", "x", "\"}"},
    {"json", "empty objects", "{\"x\":[{}", ",{}", "]}"},
    {"json", "numbers", "{\"x\":[0", ",0", "]}"},
    {"json", "empty strings", "{\"x\":[\"\"", ",\"\"", "]}"},
    {"json", "members", "{\"x\":{\"\":0", ",\"k#\":0", "}}", true},
};

void Measure(const Case& c, size_t size) {
  const std::string body = Body(c, size);
  ResetPeak();
  const size_t before = StatusBytes("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  commons::errors::Error err;
  if (std::string_view(c.format) == "xml") {
    kvo::service::tkr::AssumeRoleOutput out;
    kvo::protocol::xmlutil::Tokenizer tok(body);
    err = kvo::protocol::xmlutil::UnmarshalXML(out, tok, "AssumeRoleResult");
  } else {
    kvo::service::skylanternlogs::PutLogEventsOutput out;
    err = kvo::protocol::jsonutil::UnmarshalJSON(out, body);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t peak = StatusBytes("VmHWM");
  const double perByte =
      static_cast<double>(peak - std::min(peak, before)) / static_cast<double>(body.size());
  std::printf("%-4s  %-28s  %6.1f MB  %7.2f bytes/byte  %7.2f s  %s\n", c.format, c.shape,
              static_cast<double>(body.size()) / 1e6, perByte, seconds,
              err ? err.Text().substr(0, 60).c_str() : "ok");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Case& c : kCases) {
    if ((std::string(c.format) + " " + c.shape).find(only) == std::string::npos) continue;
    const pid_t pid = fork();
    if (pid == 0) {
      Measure(c, megabytes * 1000 * 1000);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
