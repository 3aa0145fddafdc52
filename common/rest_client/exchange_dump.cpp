#include "common/rest_client/exchange_dump.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/text/equal_fold.h"
#include "common/text/escape_controls.h"
#include "common/time/utc_text.h"

namespace ids::restclient {
namespace {

// Header values that must not reach the dump.
bool IsSecretHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Set-Cookie");
}

// Appends the header lines of a raw header block behind a tab, with secret values hidden and
// control characters escaped. Start lines ("GET / HTTP/1.1", "HTTP/1.1 200 OK") are left out: the
// dump shows them on their own.
void AppendHeaders(std::string& out, std::string_view block) {
  while (!block.empty()) {
    size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(' ') < colon) continue;
    out += '\t';
    if (IsSecretHeader(line.substr(0, colon))) {
      AppendControlsEscaped(out, line.substr(0, colon + 1));
      out += " [redacted]";
    } else {
      AppendControlsEscaped(out, line);
    }
    out += '\n';
  }
}

// The body on one line: the server's text must not end the dump or forge lines of the log.
void AppendBody(std::string& out, std::string_view body) {
  if (body.empty()) {
    out += "***** NO CONTENT *****\n";
    return;
  }
  AppendControlsEscaped(out, body);
  out += '\n';
}

void WriteToStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void DumpExchange(const DumpedExchange& exchange) {
  std::string dump =
      "==============================================================================\n"
      "~~~ REQUEST ~~~\n";
  // Without a request head nothing was sent (bad address, refused connection, TLS failure).
  const std::string_view request_line =
      exchange.request_head.substr(0, exchange.request_head.find('\r'));
  dump += request_line.empty() ? "GET " + std::string(exchange.url) : std::string(request_line);
  dump += "\nHEADERS:\n";
  AppendHeaders(dump, exchange.request_head);
  dump += "BODY:\n";
  AppendBody(dump, exchange.request_body);
  dump += "------------------------------------------------------------------------------\n";
  if (!exchange.reply.has_value()) {
    dump += "~~~ NO RESPONSE ~~~\nERROR        : " + std::string(exchange.error) + "\n";
  } else {
    const DumpedReply& reply = *exchange.reply;
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3fms",
                  static_cast<double>(reply.duration.count()) / 1000.0);
    dump += "~~~ RESPONSE ~~~\n";
    dump += "STATUS       : " + std::string(reply.status) + "\n";
    dump += "PROTO        : " + std::string(reply.protocol) + "\n";
    dump += "RECEIVED AT  : " + UtcText(reply.received_at, UtcLayout::kRfc3339Micro) + "\n";
    dump += "TIME DURATION: " + std::string(duration) + "\n";
    dump += "HEADERS      :\n";
    AppendHeaders(dump, reply.head);
    dump += "BODY         :\n";
    AppendBody(dump, reply.body);
  }
  dump += "==============================================================================\n";
  WriteToStderr(dump);
}

}  // namespace ids::restclient
