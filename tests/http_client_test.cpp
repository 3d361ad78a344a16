// The web client on its own, against an HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <optional>

#include "http_client.h"
#include "https_server.h"
#include "qt_printers.h"
#include "test_servers.h"
#include "wine.h"

namespace quorrel::testing {
namespace {

using namespace std::chrono_literals;
using Response = HttpsServer::Response;

// Returns the variable's bytes whenever it is set, even if empty, and nullopt only when it is
// unset, so a caller can later put back exactly the state it found.
std::optional<QByteArray> variable(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qgetenv(name);
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Each call builds a fresh client that trusts the test server's own CA file, so nothing from one
  // request carries over to the next within a test.
  CurlHttpClient trustingClient() const { return clientWithCaFile(server.caFile().string()); }
  static CurlHttpClient clientWithCaFile(const std::string& caFile) {
    // An empty caFile, as clientWithCaFile("") passes below, gives the client no extra CA file to
    // trust.
    return CurlHttpClient({QString::fromStdString(caFile), 2s, 1s});
  }
  QString url(const std::string& path) const { return QString::fromStdString(server.url() + path); }
  // Returns the HttpError's message, or "no error" if the request returned normally; any other
  // exception escapes and fails the test, so callers can compare against the exact text.
  std::string failureOf(const std::function<void()>& request) const {
    try {
      request();
    } catch (const HttpError& error) {
      return error.what();
    }
    return "no error";
  }

  // Each test gets its own server; serve() sets what a path answers and requests() reports what
  // arrived.
  HttpsServer server;
};

// One row of the charset table: the header the server sends, if any, the body bytes, and the text
// the client must decode them to.
struct CharsetCase {
  const char* name;
  const char* contentType;  // null: no Content-Type at all
  std::string body;
  const char16_t* text;
};

// Every body spells the same expected text in a different encoding, so only the Content-Type can
// steer decoding; the last row checks that the charset is found among other parameters, in upper
// case and with spaces around it.
const CharsetCase kCharsetCases[] = {
    {"NoContentTypeIsUtf8", nullptr, "v\xC3\xBC", u"v\u00FC"},
    {"NoCharsetIsUtf8", "text/plain", "v\xC3\xBC", u"v\u00FC"},
    {"Latin1", "text/plain; charset=ISO-8859-1", "v\xFC", u"v\u00FC"},
    {"QuotedUtf16WithByteOrderMark", "text/plain; charset=\"UTF-16\"",
     std::string("\xFF\xFEv\0\xFC\0", 6), u"v\u00FC"},
    {"Utf16BigEndian", "text/plain;charset=utf-16be", std::string("\0v\0\xFC", 4), u"v\u00FC"},
    {"CharsetAmongOtherParameters", "text/plain; format=flowed; CHARSET=utf-8 ; x=y", "v\xC3\xBC",
     u"v\u00FC"},
};

class CharsetTest : public HttpClientTest, public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(CharsetTest, DecodesTheBodyByTheCharsetOfItsContentType) {
  const CharsetCase& c = GetParam();
  Response response(200, c.body);
  // A null contentType leaves the header out entirely, which is not the same as an empty value.
  if (c.contentType) response.header("Content-Type", c.contentType);
  server.serve("/text", response);

  const HttpText answer = trustingClient().get(url("/text"));

  EXPECT_EQ(answer.status, 200);
  // The expected text is built from UTF-16 so the comparison does not depend on how the source
  // file is encoded.
  EXPECT_EQ(answer.text, QString::fromUtf16(c.text));
}

// Names each instance after its row, so a failure reads as, for example,
// Charsets/CharsetTest.Latin1.
INSTANTIATE_TEST_SUITE_P(Charsets, CharsetTest, ::testing::ValuesIn(kCharsetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, UnknownCharsetIsAnError) {
  server.serve("/text",
               Response(200, "1.0.4").header("Content-Type", "text/plain; charset=klingon"));
  // A 200 status does not save the request: an unknown charset is expected to throw, naming the
  // full URL and the charset in quotes.
  EXPECT_EQ(failureOf([&] { trustingClient().get(url("/text")); }),
            server.url() + "/text: unknown charset \"klingon\"");
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswerWithItsBody) {
  server.serve("/missing", Response(404, "not here"));
  // A 404 comes back as an ordinary answer rather than an HttpError, so callers must check the
  // status themselves.
  const HttpText answer = trustingClient().get(url("/missing"));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.text, "not here");
}

TEST_F(HttpClientTest, TrustsTheServerOnlyThroughTheExtraCaFile) {
  server.serve("/text", Response(200, "1.0.4"));
  // Succeeding first shows the server works, so the failures that follow are about trust alone.
  EXPECT_EQ(trustingClient().get(url("/text")).text, "1.0.4");
#ifdef _WIN32
  // The expected substring differs by platform because the certificate error text comes from the
  // TLS backend in use.
  const char* const untrusted = "CERT_TRUST";  // Schannel's words
#else
  const char* const untrusted = "certificate";
#endif
  // Without a CA file curl leaves the check to Schannel, and Wine's Schannel checks no server:
  // under Wine only the operator's signature on a build guards the self-update.
  if (!runningUnderWine()) {
    const std::string withoutCa = failureOf([&] { clientWithCaFile("").get(url("/text")); });
    EXPECT_NE(withoutCa.find(untrusted), std::string::npos) << withoutCa;
  }
  // A CA path that does not exist must be reported as unreadable rather than leaving the check to
  // the system's trust.
  const std::string missing = server.caFile().string() + ".missing";
  EXPECT_EQ(failureOf([&] { clientWithCaFile(missing).get(url("/text")); }),
            server.url() + "/text: the CA file " + missing + " cannot be read");
}

TEST_F(HttpClientTest, FollowsNoRedirectAwayFromHttps) {
  // Nothing answers on this port, so a client that followed the plain http redirect would fail
  // differently; the test expects the refusal itself, worded "not supported".
  RefusingPort plain;
  server.serve("/text", HttpsServer::redirect("http://127.0.0.1:" + std::to_string(plain.port())));
  EXPECT_NE(failureOf([&] { trustingClient().get(url("/text")); }).find("not supported"),
            std::string::npos);
}

TEST_F(HttpClientTest, GoesThroughTheProxyOfTheEnvironment) {
  TestProxy proxy(TestProxy::Mode::Http);
  const std::optional<QByteArray> noProxy = variable("no_proxy");
  qputenv("https_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.port()));
  qunsetenv("no_proxy");
  server.serve("/text", Response(200, "1.0.4"));

  const HttpText answer = trustingClient().get(url("/text"));

  // Restored before the expectations, so a failing check does not leave https_proxy set for the
  // tests that follow.
  qunsetenv("https_proxy");
  if (noProxy) qputenv("no_proxy", *noProxy);
  EXPECT_EQ(answer.text, "1.0.4");
  EXPECT_EQ(proxy.connectTargets(),
            std::vector<std::string>{server.url().substr(std::string("https://").size())});
}

// The download's length check relies on receiving the body as it was sent.
TEST_F(HttpClientTest, AsksForCompressionForTextOnly) {
  QTemporaryDir folder;
  server.serve("/text", Response(200, "1.0.4"));
  trustingClient().get(url("/text"));
  // The 5-byte body fits well under the download's byte cap of 100.
  trustingClient().download(url("/text"), folder.filePath("file"), 100, 10s);

  const auto requests = server.requests();
  // One recorded request per call, in call order: index 0 is the get and index 1 the download.
  ASSERT_EQ(requests.size(), 2u);
  // The lookup key is lower case, so the server's recorded header names must be lower case too.
  EXPECT_EQ(requests[0].headers.at("accept-encoding"), "gzip, deflate");
  EXPECT_EQ(requests[1].headers.count("accept-encoding"), 0u);
}

TEST_F(HttpClientTest, DownloadReplacesTheFileWithExactlyTheBody) {
  QTemporaryDir folder;
  const QString file = folder.filePath("build");
  QFile old(file);
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  // The old file is longer than the new body, so a download that overwrote it without truncating
  // would leave trailing 'x' bytes and fail the comparison.
  old.write(QByteArray(10000, 'x'));
  old.close();
  std::string body;
  // i * 7 wraps as a char, and since 7 and 256 share no factor the 3000 bytes pass through all 256
  // values, zero included, so any text or NUL handling would show.
  for (int i = 0; i < 3000; ++i) body += static_cast<char>(i * 7);
  server.serve("/build", Response(200, body));

  // The cap equals the body length, so a body of exactly the cap is accepted.
  trustingClient().download(url("/build"), file, 3000, 10s);

  QFile in(file);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  EXPECT_EQ(in.readAll().toStdString(), body);
}

// Without a Content-Length the cap is all that bounds the file.
TEST_F(HttpClientTest, DownloadBeyondTheCapIsRefusedAndRemoved) {
  QTemporaryDir folder;
  const QString file = folder.filePath("build");
  // One byte more than the 4999 cap used next, and sent with no length ahead of it.
  server.serve("/build", Response(200, std::string(5000, 'b')).endByClosing());

  EXPECT_EQ(failureOf([&] { trustingClient().download(url("/build"), file, 4999, 10s); }),
            server.url() + "/build: the body is larger than 4999 bytes");
  // The refused download leaves no file behind, not even a partial one.
  EXPECT_FALSE(QFile::exists(file));
  // Only the part after this line is skipped under Wine; the refusal above is still checked there.
  if (runningUnderWine()) GTEST_SKIP() << kWineEndsNoBodyByClosing;
  // Raising the cap to exactly 5000 accepts the same response, so the bound refuses only bodies
  // larger than the cap.
  trustingClient().download(url("/build"), file, 5000, 10s);
  EXPECT_EQ(QFile(file).size(), 5000);
}

}  // namespace
}  // namespace quorrel::testing
