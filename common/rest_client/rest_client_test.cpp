/*
 * Exercises the REST client end to end: URL resolution and options are checked on the client
 * alone, the rest by real exchanges with local test servers. A typical test starts a server with a
 * handler, points a client at its BaseUrl, calls Get, and then compares the Result with what the
 * server recorded. Replies of any status must come back as values, while a missing, refused or
 * oversized answer must come back as an Error. Tests about the dump on standard error put the Get
 * calls between creating a StderrCapture and calling Finish, and look at the text afterwards.
 */
#include "common/rest_client/rest_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_certs.h"

namespace ids::restclient {
namespace {

using testsupport::GeneratedCerts;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using testsupport::ReadFile;
using testsupport::ServerTls;

// A failed start is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller gets null and must check it with ASSERT_TRUE before using the server.
std::unique_ptr<HttpServer> StartServer(HttpServer::Handler handler,
                                        std::optional<ServerTls> tls = std::nullopt) {
  auto server = HttpServer::Start(std::move(handler), std::move(tls));
  EXPECT_TRUE(server.ok()) << server.error().message;
  return server.ok() ? std::move(server.value()) : nullptr;
}

// Takes file paths and hands over the contents of the files. An empty cert or key path gives an
// empty field without reading anything, which is how a client without a certificate is set up.
TlsConfig ClientTls(const std::string& ca, const std::string& cert, const std::string& key) {
  return TlsConfig{ReadFile(ca), cert.empty() ? "" : ReadFile(cert),
                   key.empty() ? "" : ReadFile(key)};
}

// Sends standard error to a file while alive.
class StderrCapture {
 public:
  // The copy of the original descriptor must be made before dup2 replaces it, or there would be
  // nothing to go back to.
  StderrCapture() : saved_(dup(STDERR_FILENO)) {
    path_ = dir_.File("stderr");
    int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    // Standard error now refers to the file by itself, so this extra descriptor can go.
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Puts standard error back before reading, so whatever is written afterwards goes to the
  // original target again.
  std::string Finish() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    // The value -1 marks the work as done, so the destructor does nothing after Finish and no
    // descriptor is closed twice.
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  testsupport::TempDir dir_;
  std::string path_;
  int saved_;
};

TEST(RestClientTest, ResolvesPathsAgainstTheBaseAddress) {
  struct Case {
    std::string base, path, want;
  };
  const std::vector<Case> cases = {
      {"https://svc:8443/base/", "sites", "https://svc:8443/base/sites"},
      {"https://svc:8443/base", "sites", "https://svc:8443/base/sites"},
      {"https://svc:8443/base//", "/sites", "https://svc:8443/base/sites"},
      {"https://svc:8443/base", "sites?all=1", "https://svc:8443/base/sites?all=1"},
      {"https://svc:8443/base/", "", "https://svc:8443/base"},
      {"http://169.254.169.254/latest/meta-data/placement/availability-zone/", "",
       "http://169.254.169.254/latest/meta-data/placement/availability-zone"},
      {"https://svc:8443/base", "http://other:80/x", "http://other:80/x"},
      {"https://svc:8443/base", "HTTPS://other/x", "HTTPS://other/x"},
      {"https://svc:8443/base", "a://b", "a://b"},
      {"https://svc:8443/base", "1a://b", "https://svc:8443/base/1a://b"},
      {"", "", ""},
      {"", "sites", "/sites"},
  };
  for (const Case& c : cases) {
    RestClient client = NewInClusterRestClient({WithBaseUrl(c.base)});
    EXPECT_EQ(client.ResolveUrl(c.path), c.want) << c.base << " + " << c.path;
  }
}

// Options touch separate settings, so the same four in reverse order must give equal results. The
// stored base address has already lost its trailing slash.
TEST(RestClientTest, OptionOrderDoesNotMatter) {
  TlsConfig tls{"ca", "chain", "key"};
  RestClient a = NewInClusterRestClient({WithBaseUrl("https://svc/x/"), WithTlsConfig(tls),
                                         WithRoleName("r"), WithTimeout(std::chrono::seconds(3))});
  RestClient b = NewInClusterRestClient({WithTimeout(std::chrono::seconds(3)), WithRoleName("r"),
                                         WithTlsConfig(tls), WithBaseUrl("https://svc/x/")});
  for (const RestClient* c : {&a, &b}) {
    const ClientSettings& s = c->Settings();
    EXPECT_EQ(s.base_url, "https://svc/x");
    // ASSERT rather than EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(s.tls.has_value());
    EXPECT_EQ(s.tls->ca_pem, "ca");
    EXPECT_EQ(s.tls->cert_chain_pem, "chain");
    EXPECT_EQ(s.tls->key_pem, "key");
    EXPECT_EQ(s.role_name, "r");
    EXPECT_EQ(s.timeout, std::chrono::seconds(3));
  }
  // Held by value, as the client is a temporary that is gone after this statement.
  const ClientSettings defaults = NewInClusterRestClient().Settings();
  EXPECT_EQ(defaults.base_url, "");
  EXPECT_FALSE(defaults.tls.has_value());
  EXPECT_EQ(defaults.role_name, "");
  EXPECT_EQ(defaults.timeout, std::chrono::seconds(30));
}

// The role header carries the role name plus a line feed in Base64: 10 + 1 = 11 bytes make 16
// characters, the last one padding.
TEST(RestClientTest, SendsJsonHeadersAndTheRoleClaim) {
  auto server = StartServer([](const HttpRequest&) { return HttpResponse::Json(200, "{}"); });
  ASSERT_TRUE(server);
  RestClient with_role = NewInClusterRestClient(
      {WithBaseUrl(server->BaseUrl() + "/base/"), WithRoleName("ids-server")});
  RestClient without_role = NewInClusterRestClient({WithBaseUrl(server->BaseUrl())});
  ASSERT_TRUE(with_role.Get("sites").ok());
  ASSERT_TRUE(without_role.Get("").ok());

  // Requests are listed in the order sent, so index 0 belongs to with_role and index 1 to
  // without_role.
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/base/sites");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_EQ(requests[0].Header("accept"), "application/json");
  EXPECT_EQ(requests[0].Header("x-qel-roles"), "aWRzLXNlcnZlcgo=");  // "ids-server\n"
  EXPECT_EQ(requests[0].body, "");
  // Neither base nor path names a path here, yet an HTTP request line needs one, so "/" is sent.
  EXPECT_EQ(requests[1].target, "/");
  EXPECT_EQ(requests[1].Header("content-type"), "application/json");
  // Without a role the header is left out altogether, not sent empty.
  EXPECT_FALSE(requests[1].Header("x-qel-roles").has_value());
}

// An HTTP error status is no Error: Get fails only when no usable answer arrives, so callers have
// to look at status_code themselves.
TEST(RestClientTest, AnyStatusIsAReply) {
  struct Case {
    int status;
    std::string body;
    std::string want_status;
    std::string want_text;
  };
  // The 503 body has a no-break space in front and an ideographic space behind, so BodyText must
  // trim Unicode white space, while body keeps each byte. Status 599 has no reason phrase, which
  // leaves "599 " with its blank.
  const std::vector<Case> cases = {
      {200, "  zone-1a\n", "200 OK", "zone-1a"},
      {404, "no", "404 Not Found", "no"},
      {503, "\xc2\xa0\t busy \xe3\x80\x80\r\n", "503 Service Unavailable", "busy"},
      {599, "", "599 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto server = StartServer([&](const HttpRequest&) {
      HttpResponse resp;
      resp.status = c.status;
      resp.body = c.body;
      return resp;
    });
    ASSERT_TRUE(server);
    RestClient client = NewInClusterRestClient({WithBaseUrl(server->BaseUrl())});
    auto resp = client.Get("x");
    ASSERT_TRUE(resp.ok()) << resp.error().message;
    EXPECT_EQ(resp->status_code, c.status);
    EXPECT_EQ(resp->status, c.want_status);
    EXPECT_EQ(resp->body, std::vector<uint8_t>(c.body.begin(), c.body.end()));
    EXPECT_EQ(resp->BodyText(), c.want_text);
  }
}

// The bound counts what is kept: answers are taken as sent, so a compressed one stays compressed.
TEST(RestClientTest, AnswersAreBounded) {
  struct Case {
    std::string name;
    std::string body;
    bool gzip;
    bool want_ok;
  };
  // The bound is inclusive: 1048576 bytes pass and 1048577 fail. The gzip body is no valid
  // archive, so getting it back unchanged shows that nothing tried to decode it.
  const std::vector<Case> cases = {
      {"at the bound", std::string(kMaxBodyBytes, 'a'), false, true},
      {"one byte over", std::string(kMaxBodyBytes + 1, 'a'), false, false},
      {"gzip is not inflated", "\x1f\x8b\x08\x00 not inflated", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer([&](const HttpRequest&) {
      HttpResponse resp;
      resp.body = c.body;
      if (c.gzip) resp.headers.emplace_back("Content-Encoding", "gzip");
      return resp;
    });
    ASSERT_TRUE(server);
    RestClient client = NewInClusterRestClient({WithBaseUrl(server->BaseUrl())});
    // Keeps the dump of bodies of up to a mebibyte out of the test output; its text is not looked
    // at.
    StderrCapture dump;
    auto resp = client.Get("zone");
    dump.Finish();
    if (c.want_ok) {
      ASSERT_TRUE(resp.ok()) << resp.error().message;
      EXPECT_EQ(resp->body, std::vector<uint8_t>(c.body.begin(), c.body.end()));
    } else {
      // An oversized answer yields only the error, with no shortened body that could pass for a
      // whole one.
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().message, "Get \"" + server->BaseUrl() +
                                          "/zone\": answer larger than 1048576 bytes, cut off");
    }
  }
}

TEST(RestClientTest, NoReplyIsAnError) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort());
  auto silent = StartServer([](const HttpRequest&) { return HttpResponse::NeverAnswer(); });
  ASSERT_TRUE(silent);
  struct Case {
    std::string name;
    std::string base;
    std::string want_part;
  };
  // Errors begin with the method and the resolved URL, so an empty base shows as "/sites". What
  // follows differs by cause, hence the search for a part instead of a full comparison.
  const std::vector<Case> cases = {
      {"refused", refused, "Get \"" + refused + "/sites\": "},
      {"no address", "", "Get \"/sites\": "},
      {"unsupported scheme", "ftp://127.0.0.1", "Get \"ftp://127.0.0.1/sites\": "},
      {"server never answers", silent->BaseUrl(), "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestClient client =
        NewInClusterRestClient({WithBaseUrl(c.base), WithTimeout(std::chrono::milliseconds(300))});
    auto started = std::chrono::steady_clock::now();
    auto resp = client.Get("sites");
    // Five seconds lie well above the 300 ms set here and well below the default of 30 s, so a
    // client that ignored WithTimeout would fail on the silent server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(resp.error().message.find(c.want_part), std::string::npos) << resp.error().message;
  }
}

// Trust is checked both ways: the client must accept the server's CA, and the server must accept
// the client's certificate. Each failing case breaks one of the two.
TEST(RestClientTest, TrustsOnlyTheGivenCasAndPresentsTheClientCertificate) {
  const auto& certs = GeneratedCerts();
  auto server = StartServer([](const HttpRequest&) { return HttpResponse::Json(200, "ok"); },
                            ServerTls{certs.server_cert, certs.server_key, certs.ca});
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    std::optional<TlsConfig> tls;
    bool want_reply;
  };
  // With nullopt no TLS option is given at all, so the client falls back on the system's trust
  // store, which does not hold the generated CA.
  const std::vector<Case> cases = {
      {"our CA and client certificate", ClientTls(certs.ca, certs.client_cert, certs.client_key),
       true},
      {"system trust store", std::nullopt, false},
      {"other CA only", ClientTls(certs.other_ca, certs.client_cert, certs.client_key), false},
      {"no client certificate", ClientTls(certs.ca, "", ""), false},
      {"client certificate of the other CA",
       ClientTls(certs.ca, certs.other_client_cert, certs.other_client_key), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestClient client =
        c.tls ? NewInClusterRestClient({WithBaseUrl(server->BaseUrl()), WithTlsConfig(*c.tls)})
              : NewInClusterRestClient({WithBaseUrl(server->BaseUrl())});
    // Twice: the second exchange runs on a new connection of the same client.
    for (int i = 0; i < 2; ++i) {
      auto resp = client.Get("sites");
      EXPECT_EQ(resp.ok(), c.want_reply) << (resp.ok() ? resp->status : resp.error().message);
      if (resp.ok()) {
        EXPECT_EQ(resp->BodyText(), "ok");
      }
    }
  }
  // One good case with two calls makes 2 requests; the four refused cases never got as far as a
  // recorded request.
  EXPECT_EQ(server->Requests().size(), 2u);
}

TEST(RestClientTest, DumpsEveryExchangeWithoutSecrets) {
  // Only /login sets the cookie, so a cookie on the later /sites request must come from the
  // client's own store.
  auto server = StartServer([](const HttpRequest& req) {
    HttpResponse resp = HttpResponse::Json(200, "{\"site\":\"s1\"}");
    if (req.path == "/login") resp.headers.emplace_back("Set-Cookie", "session=secret-one");
    return resp;
  });
  ASSERT_TRUE(server);
  RestClient client =
      NewInClusterRestClient({WithBaseUrl(server->BaseUrl()), WithRoleName("ids-server")});

  StderrCapture capture;
  ASSERT_TRUE(client.Get("login").ok());
  ASSERT_TRUE(client.Get("sites").ok());
  std::string dump = capture.Finish();

  // The cookie engine sent the cookie back, and neither direction shows its value.
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Cookie"), "session=secret-one");
  EXPECT_EQ(dump.find("secret-one"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Set-Cookie: [redacted]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Cookie: [redacted]"), std::string::npos) << dump;

  // Both answers carry a body, so the NO CONTENT mark comes from the GET requests, which have
  // none.
  for (const char* part :
       {"GET /login HTTP/1.1", "GET /sites HTTP/1.1", "X-Qel-Roles: aWRzLXNlcnZlcgo=",
        "Accept: application/json", "STATUS       : 200 OK", "PROTO        : HTTP/1.1",
        "RECEIVED AT  : ", "TIME DURATION: ", "{\"site\":\"s1\"}", "***** NO CONTENT *****"}) {
    EXPECT_NE(dump.find(part), std::string::npos) << part << "\n" << dump;
  }
}

// A server must not be able to forge log lines or drive the terminal through the dump, be it by
// body or by header.
TEST(RestClientTest, DumpEscapesTheControlCharactersOfTheAnswer) {
  auto server = StartServer([](const HttpRequest&) {
    HttpResponse resp =
        HttpResponse::Json(200, "{\"a\":1}\n\x1b[2J2026-03-04T07:05:03Z\tERROR\tforged\n");
    resp.headers.emplace_back("X-Note", "a\x1b[31mb");
    return resp;
  });
  ASSERT_TRUE(server);
  RestClient client = NewInClusterRestClient({WithBaseUrl(server->BaseUrl())});

  StderrCapture capture;
  auto resp = client.Get("sites");
  std::string dump = capture.Finish();

  ASSERT_TRUE(resp.ok()) << resp.error().message;
  // Escaping belongs to the dump alone: the caller still gets the raw escape byte and the inner
  // line feed, and only the last line feed is trimmed.
  EXPECT_EQ(resp->BodyText(), "{\"a\":1}\n\x1b[2J2026-03-04T07:05:03Z\tERROR\tforged");
  // Line feeds of the answer appear as a backslash and an n, while the real ones around them are
  // the dump's own layout.
  EXPECT_NE(
      dump.find("BODY         :\n{\"a\":1}\\n\\x1b[2J2026-03-04T07:05:03Z\\tERROR\\tforged\\n\n"),
      std::string::npos)
      << dump;
  EXPECT_NE(dump.find("\tX-Note: a\\x1b[31mb\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find('\x1b'), std::string::npos) << dump;
}

}  // namespace
}  // namespace ids::restclient
