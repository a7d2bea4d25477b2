// The reply reader against Boost.Beast's response parser, case by case: the framings the
// client reads, and the shapes that let two readers of one stream see two different replies
// (request smuggling, response splitting). Each reply goes to the real client from a
// loopback server that sends it and closes; the same bytes go to the reader a byte at a
// time and to Beast.
//
// Where the two disagree on a reply the reader refuses it (the stricter rule), for the
// reason the case gives; no case has the reader take what Beast refuses.
#include <gtest/gtest.h>

#include "xnet/reply_ref.h"
#include "xnet/test_util.h"
#include "xnet/xnet.h"

namespace qn::xnet {
namespace {

using testing::BeastRead;
using testing::ByName;
using testing::OurRead;
using testing::RawServer;

using namespace std::string_literals;

const std::string kOK = "HTTP/1.1 200 OK\r\n";

struct Case {
  std::string name;
  std::string reply;
  std::string want_body;   // when taken
  std::string want_error;  // part of the reader's error; "" when the reply is taken
  bool beast_takes;        // Beast's verdict
  std::string why;         // the reason, where the two disagree
};

const Case kCases[] = {
    // Framings both read alike.
    {"length", kOK + "Content-Length: 5\r\n\r\nhello", "hello", "", true, ""},
    {"chunked, extensions and trailers",
     kOK + "Transfer-Encoding: chunked\r\n\r\n5;a=b ; c=\"q \\\" d\"\r\nhello\r\n1 ;e\r\n!\r\n"
           "0\r\nX-Sum: 1\r\n\r\n",
     "hello!", "", true, ""},
    {"chunk sizes with leading zeros", kOK + "Transfer-Encoding: chunked\r\n\r\n0002\r\nhi\r\n000\r\n\r\n",
     "hi", "", true, ""},
    {"body to the stream's end", "HTTP/1.0 200 OK\r\n\r\nto the end", "to the end", "", true, ""},
    {"interim replies first",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" + kOK +
         "Content-Length: 2\r\n\r\nok",
     "ok", "", true, ""},
    {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "", "", true, ""},
    {"folded field line joined with a space",
     kOK + "X-Folded: one\r\n   two\r\n\tthree\r\nContent-Length: 0\r\n\r\n", "", "", true, ""},
    {"bytes above 0x7f in a value", kOK + "X-Name: caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n", "", "",
     true, ""},
    {"connection options as a list", kOK + "Connection: keep-alive, close\r\nContent-Length: 0\r\n\r\n",
     "", "", true, ""},
    {"two equal lengths", kOK + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nok", "ok", "", true,
     ""},

    // Smuggling shapes, refused by both.
    {"length and chunked",
     kOK + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "",
     "both Content-Length and Transfer-Encoding", false, ""},
    {"two differing lengths", kOK + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", "",
     "multiple Content-Length", false, ""},
    {"chunk size with +", kOK + "Transfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n", "",
     "malformed chunked encoding", false, ""},
    {"chunk size with 0x", kOK + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", "",
     "malformed chunked encoding", false, ""},
    {"chunk size past 64 bits",
     kOK + "Transfer-Encoding: chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n", "",
     "malformed chunked encoding", false, ""},
    {"bare LF inside the head", kOK + "X-A: a\nContent-Length: 2\r\n\r\nok", "",
     "malformed MIME header line", false, ""},
    {"bare CR inside the head", kOK + "X-A: a\rContent-Length: 2\r\n\r\nok", "",
     "malformed MIME header line", false, ""},
    {"NUL in a value", kOK + "X-A: a\0b\r\nContent-Length: 0\r\n\r\n"s, "",
     "malformed MIME header line", false, ""},
    {"space before the colon", kOK + "Content-Length : 2\r\n\r\nok", "",
     "malformed MIME header line", false, ""},
    {"chunk data not ended by CRLF",
     kOK + "Transfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n", "",
     "malformed chunked encoding", false, ""},
    {"length in the trailers",
     kOK + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nContent-Length: 9\r\n\r\n", "",
     "trailer field", false, ""},
    {"connection options in the trailers",
     kOK + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nConnection: a b\r\n\r\n", "",
     "trailer field", false, ""},
    {"interim reply with a bad length",
     "HTTP/1.1 100 Continue\r\nContent-Length: x\r\n\r\n" + kOK + "Content-Length: 2\r\n\r\nok",
     "", "bad Content-Length", false, ""},
    {"version HTTP/1.2", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n", "",
     "malformed HTTP response", false, ""},
    {"no space after the code", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "",
     "malformed HTTP response", false, ""},
    {"chunked twice", kOK + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     "", "unsupported transfer encoding", false, ""},
    {"folded line before any field", kOK + " X-A: a\r\nContent-Length: 0\r\n\r\n", "",
     "malformed MIME header line", false, ""},
    {"whitespace after a chunk size", kOK + "Transfer-Encoding: chunked\r\n\r\n2 \r\nok\r\n0\r\n\r\n",
     "", "malformed chunked encoding", false, ""},
    {"DEL in a value", kOK + "X-A: a\x7f\r\nContent-Length: 0\r\n\r\n", "",
     "malformed MIME header line", false, ""},
    {"connection options that are not tokens", kOK + "Connection: keep-alive x: 1\r\nContent-Length: 0\r\n\r\n",
     "", "malformed MIME header line", false, ""},
    {"connection options folded into a value that is not one",
     kOK + "Connection: close\r\n \xe3\x9c\x9c\r\nContent-Length: 0\r\n\r\n", "",
     "malformed MIME header line", false, ""},
    {"reply cut off in its body", kOK + "Content-Length: 10\r\n\r\nshort", "", "unexpected EOF",
     false, ""},

    // Refused here, taken by Beast.
    {"chunked, identity", kOK + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", "",
     "unsupported transfer encoding", true,
     "chunked before another coding leaves the body to run to the stream's end with the chunk "
     "lines in it: a reader that takes the chunks and one that does not see two bodies"},
    {"gzip, chunked", kOK + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "",
     "unsupported transfer encoding", true,
     "the client asks for no transfer coding (it sends no TE field); a coding it cannot "
     "undo would hand the caller coded bytes as the body"},
};

// The reader's verdict: over a real connection through the client, and byte by byte.
TEST(ReplyReader, TakesAndRefusesAsTheTableSays) {
  ASSERT_TRUE(NetSetup("", false, false));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawServer srv({{c.reply, true}});
    auto client = NewHttpClient({.timeout = std::chrono::seconds(10)});
    auto r = client->Do({.url = srv.URL() + "/", .headers = {{"Accept-Encoding", "identity"}}});
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, c.want_body);
    } else {
      ASSERT_FALSE(r) << r->body;
      EXPECT_NE(r.error().message().find(c.want_error), std::string::npos) << r.error().message();
    }
    auto bytewise = OurRead(c.reply, false, false, {}, 1);
    EXPECT_EQ(bytewise.ok, c.want_error.empty()) << bytewise.error.message();
    if (!bytewise.ok) {
      EXPECT_NE(bytewise.error.message().find(c.want_error), std::string::npos)
          << bytewise.error.message();
    }
  }
}

// Beast's verdict, and where both take a reply, the same reply.
TEST(ReplyReader, AgreesWithBeastWhereTheTableSays) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ours = OurRead(c.reply, false, false, {});
    auto ref = BeastRead(c.reply, false, 64 << 20);
    EXPECT_EQ(ref.ok, c.beast_takes) << ref.error.message();
    // The table says why for every disagreement, and the reader is the stricter one.
    EXPECT_EQ(ours.ok != ref.ok, !c.why.empty());
    EXPECT_FALSE(ours.ok && !ref.ok);
    if (!ours.ok || !ref.ok) continue;
    EXPECT_EQ(ours.status, ref.status);
    EXPECT_EQ(ByName(ours.headers), ByName(ref.headers));
    EXPECT_EQ(ours.body, ref.body);
    EXPECT_EQ(ours.consumed, ref.consumed);
  }
}

// A body past the limit is refused for each framing; where the framing declares the size
// (a length, a chunk), before its bytes are read.
TEST(ReplyReader, RefusesBodiesPastTheLimit) {
  const std::string body(5000, 'b');
  const std::string gz = testing::GzipMember(body);
  struct Case {
    std::string name;
    std::string reply;
    bool gunzip;
    bool declared;  // refused on the declared size
  } cases[] = {
      {"length", kOK + "Content-Length: 5000\r\n\r\n" + body, false, true},
      {"chunk", kOK + "Transfer-Encoding: chunked\r\n\r\n1388\r\n" + body + "\r\n0\r\n\r\n",
       false, true},
      {"to the stream's end", "HTTP/1.0 200 OK\r\n\r\n" + body, false, false},
      {"gzip decoded past it",
       kOK + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
           "\r\n\r\n" + gz,
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PieceSource src(c.reply, 7);
    auto r = OurRead(c.reply, false, c.gunzip, {.max_body_bytes = 4096}, 7, &src);
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.message().find("response body larger than 4096 bytes"), std::string::npos)
        << r.error.message();
    EXPECT_LE(r.body.size(), 4096u);
    if (c.declared) {
      EXPECT_LT(src.pos(), c.reply.size() - body.size() + 64);
    }
  }
}

// Whether the connection may carry another request after a reply, by its version and its
// Connection options: "close" ends it wherever it stands and in whichever field;
// "keep-alive" keeps an HTTP/1.0 one.
TEST(ReplyReader, ConnectionOptionsDecideWhetherTheConnectionIsKept) {
  struct Case {
    std::string version;
    std::string fields;
    bool want_kept;
  } cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.1", "Connection: close, keep-alive\r\n", false},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", true},
      {"HTTP/1.0", "Connection: x-other, keep-alive\r\n", true},
      {"HTTP/1.0", "Connection: keep-alive, close\r\n", false},
      {"HTTP/1.0", "Connection: close, keep-alive\r\n", false},
      {"HTTP/1.0", "Connection: CLOSE\r\nConnection: keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string reply = c.version + " 200 OK\r\n" + c.fields + "Content-Length: 0\r\n\r\n";
    SCOPED_TRACE(reply);
    testing::PieceSource src(reply, 0);
    detail::ReadBuffer in;
    detail::ReplyReader r(src, in);
    HttpResponse resp;
    bool kept = !c.want_kept;
    ASSERT_TRUE(r.ReadHead(resp, kept));
    EXPECT_EQ(kept, c.want_kept);
  }
}

// A body just under the limit holds no more memory than the limit and the padding, whatever
// its framing and however its bytes come, a buffer kept from an earlier reply too; and
// always the padding past its end.
TEST(ReplyReader, BodyBufferStaysWithinTheLimit) {
  constexpr size_t kLimit = 100000;
  const std::string body(kLimit - 10, 'b');
  const std::string gz = testing::GzipMember(body);
  std::string chunks;
  for (size_t i = 0; i < body.size(); i += 1000)
    chunks += fmt::format("{:x}\r\n{}\r\n", std::min<size_t>(1000, body.size() - i),
                          body.substr(i, 1000));
  struct Case {
    std::string name;
    std::string reply;
    bool gunzip;
    size_t kept_capacity;  // of the body buffer before the reply, its bytes cleared
  } cases[] = {
      {"length", kOK + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       false, 0},
      {"length, into a kept buffer",
       kOK + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, false,
       kLimit / 2 + 1000},
      {"chunks", kOK + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", false, 0},
      {"to the stream's end", "HTTP/1.0 200 OK\r\n\r\n" + body, false, 0},
      {"gzip decoded",
       kOK + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
           "\r\n\r\n" + gz,
       true, 0},
  };
  for (const auto& c : cases) {
    for (uint8_t seed : {0, 200}) {
      SCOPED_TRACE(fmt::format("{}, pieces of up to {} bytes", c.name, seed));
      testing::PieceSource src(c.reply, seed);
      detail::ReadBuffer in;
      detail::ReplyReader r(src, in, {.max_body_bytes = kLimit});
      HttpResponse resp;
      resp.body.reserve(c.kept_capacity);
      bool keep_alive = false;
      ASSERT_TRUE(r.ReadHead(resp, keep_alive));
      ASSERT_TRUE(r.ReadBody(resp, false, c.gunzip, keep_alive));
      ASSERT_EQ(resp.body, body);
      EXPECT_LE(resp.body.capacity(), kLimit + kBodyPadding);
      EXPECT_GE(resp.body.capacity(), resp.body.size() + kBodyPadding);
    }
  }
}

// A refused reply's error, which goes to the log, quotes only the start of the peer's words.
TEST(ReplyReader, ErrorsQuoteAPeersWordsShort) {
  const std::string big(100000, 'x');
  const std::string replies[] = {
      kOK + "Transfer-Encoding: " + big + "\r\n\r\n",
      kOK + "Content-Length: " + big + "\r\n\r\n",
      "HTTP/1.1 200 OK" + big + "\x01\r\n\r\n",
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.substr(kOK.size(), 20));
    auto r = OurRead(reply, false, false, {});
    ASSERT_FALSE(r.ok);
    EXPECT_LT(r.error.message().size(), 200u) << r.error.message().substr(0, 200);
  }
}

}  // namespace
}  // namespace qn::xnet
