// Our HTTP layer against the stand-in: streamed bodies that arrive in pieces, the caller's tick
// ending a transfer, the stop token, the read limit and its exemption, the request's own time
// limit, and connections and curl handles reused across threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/api/api_client.hpp"
#include "core/api/object_download.hpp"
#include "core/crypto/digest.hpp"
#include "core/http/http_client.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/stand_in_faults.hpp"

namespace tn::http {
namespace {

using test::Endpoint;
using test::Fault;
using test::fault;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const HttpClient> client_with_read(Millis read) {
  HttpSettings settings = tn::test::stand_in_http_settings();
  settings.read = read;
  return *HttpClient::build(settings);
}

// Pieces pushed from another thread; Wait while none is there.
class PieceSource : public BodySource {
 public:
  void push(std::string piece) {
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(piece));
  }
  void close(bool failed = false) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    failed_ = failed;
  }
  Piece read(std::span<char> buffer) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (pieces_.empty()) {
      if (!closed_) return {State::Wait, 0};
      return {failed_ ? State::Error : State::End, 0};
    }
    std::string& front = pieces_.front();
    const std::size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.begin(), n, buffer.begin());
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    return {State::Data, n};
  }
  std::size_t reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::size_t reads_ = 0;
  std::deque<std::string> pieces_;
  bool closed_ = false;
  bool failed_ = false;
};

// Runs the transfer while `produce` feeds the source from another thread; the body ends after it.
std::expected<HttpResponse, TransportFailure> run_fed(Transfer& transfer, PieceSource& source,
                                                      const std::function<void()>& produce) {
  std::jthread producer([&] {
    produce();
    source.close();
    transfer.wake();
  });
  auto reply = transfer.run();
  producer.join();
  return reply;
}

HttpRequest put_request(const std::string& url) {
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.set_header("content-type", "application/octet-stream");
  return request;
}

class HttpTest : public ::testing::Test {
 protected:
  test::StandInCloud cloud;
  std::shared_ptr<const HttpClient> http = client_with_read(5s);
  std::string object_url() const { return cloud.base() + "/objects/loose/1?sig=abc"; }
};

TEST_F(HttpTest, AStreamedBodyArrivesWholeWithItsLength) {
  PieceSource source;
  Transfer transfer(http, put_request(object_url()));
  const std::string whole = std::string(70000, 'a') + std::string(5, 'b') + std::string(3000, 'c');
  transfer.stream_body(source, whole.size());
  const auto reply = run_fed(transfer, source, [&] {
    for (std::size_t at = 0; at < whole.size(); at += 7000) {
      std::this_thread::sleep_for(2ms);  // the encrypting worker's pace
      source.push(whole.substr(at, 7000));
      transfer.wake();
    }
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->header("ETag"));
  const auto log = cloud.requests(Endpoint::PutObject);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, whole);
  EXPECT_EQ(log[0].header("content-length"), std::to_string(whole.size()));
  EXPECT_EQ(log[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(log[0].header("user-agent"), "Threadnest-Desktop/1.3.0");
  EXPECT_FALSE(log[0].header("accept"));
  EXPECT_FALSE(log[0].header("authorization"));
  EXPECT_FALSE(log[0].header("expect"));
}

TEST_F(HttpTest, AWaitingBodySourceIsNotAskedAgainAndAgain) {
  PieceSource source;
  Transfer transfer(http, put_request(object_url()));
  transfer.stream_body(source, 6);
  std::size_t reads_while_waiting = 0;
  Clock::duration waited{};
  const auto reply = run_fed(transfer, source, [&] {
    source.push("abc");
    transfer.wake();
    // A slow worker: while nothing comes and nothing wakes the transfer, the source is only
    // asked at the retry interval (10 ms), not in a loop. Judged by the time that really
    // passed, which a loaded machine stretches.
    const auto asleep = Clock::now();
    std::this_thread::sleep_for(100ms);
    reads_while_waiting = source.reads();
    waited = Clock::now() - asleep;
    source.push("def");
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_LE(reads_while_waiting, 5 + static_cast<std::size_t>(waited / 5ms));
  EXPECT_EQ(cloud.requests(Endpoint::PutObject).at(0).body, "abcdef");
}

TEST_F(HttpTest, ABodySourceThatFailsBreaksTheTransfer) {
  PieceSource source;
  source.push("abc");
  source.close(/*failed=*/true);
  Transfer transfer(http, put_request(object_url()));
  transfer.stream_body(source, 10);
  const auto reply = transfer.run();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().cause, TransportFailure::Cause::Other);
}

TEST_F(HttpTest, TheTickEndsATransferThatStopsMoving) {
  Fault stall;
  stall.stall_request_after = 10;
  stall.stall_request = 60s;  // ended early when the stand-in stops
  cloud.script(Endpoint::PutObject, {stall});
  PieceSource source;
  source.push(std::string(100, 'x'));
  source.close();
  Transfer transfer(http, put_request(object_url()));
  transfer.stream_body(source, 100);
  transfer.without_read_limit();
  int ticks = 0;
  transfer.on_tick(20ms, [&] { return ++ticks < 5; });
  const auto reply = transfer.run();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().cause, TransportFailure::Cause::Aborted);
  // Aborted, not answered: the tick ended it while the stand-in still stalled.
  EXPECT_EQ(ticks, 5);
}

TEST_F(HttpTest, TheStopTokenEndsAWaitForTheHead) {
  cloud.script(Endpoint::Status, {Fault::delayed(60s)});
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto reply = send(http, HttpRequest::get(cloud.base() + "/api/import/jobs/j"), stop.get_token());
  // Stopped, not answered: the stop ended the wait before the delayed head came.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().cause, TransportFailure::Cause::Stopped);
}

TEST_F(HttpTest, TheReadLimitAndTheRequestsOwnTimeLimit) {
  const auto quick = client_with_read(100ms);
  const std::string url = cloud.base() + "/api/import/jobs/j";
  // The heads that must not come in time never come while the test runs (the stand-in ends
  // its waits when it stops), so a loaded machine cannot turn a timeout into an answer.
  cloud.script(Endpoint::Status, {Fault::delayed(60s), Fault::delayed(300ms), Fault::delayed(60s)});

  auto late = send(quick, HttpRequest::get(url));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().cause, TransportFailure::Cause::Timeout);

  Transfer exempt(quick, HttpRequest::get(url));
  exempt.without_read_limit();
  const auto answered = exempt.run();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 401);  // no token: the stand-in's answer came

  HttpRequest limited = HttpRequest::get(url);
  limited.time_limit = 200ms;
  Transfer timed(http, limited);
  const auto cut = timed.run();
  // A timeout, not the head.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().cause, TransportFailure::Cause::Timeout);
}

TEST_F(HttpTest, ABodyThatLeavesSlowlyIsNoStalledConnection) {
  // A slow uplink: the stand-in takes the first 6 MiB a piece at a time (two seconds at the
  // least) and the rest at once. Nothing comes back meanwhile, but the body keeps leaving, so the
  // read limit must not end the request; the body is larger than what the socket buffers of both
  // sides take in, so the sender waits on the stand-in throughout.
  Fault slow;
  slow.slow_request_piece = 64 * 1024;
  slow.slow_request_pause = 20ms;
  slow.slow_request_bytes = 6 << 20;
  cloud.script(Endpoint::Other, {slow});
  const std::string body(24 << 20, 'n');
  const auto reply =
      send(client_with_read(600ms), HttpRequest::post(cloud.base() + "/large-body", "application/x-ndjson", body));
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->status, 404);  // the stand-in's answer to a path it does not serve
  const auto requests = cloud.requests(Endpoint::Other);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), body.size());

  // Nothing moving either way still ends the request at the limit.
  cloud.script(Endpoint::Other, {fault([](Fault& f) {
                 f.stall_request_after = 1000;
                 f.stall_request = 60s;  // ended early when the stand-in stops
               })});
  const auto stalled =
      send(client_with_read(300ms), HttpRequest::post(cloud.base() + "/large-body", "application/x-ndjson", body));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().cause, TransportFailure::Cause::Timeout);
}

TEST_F(HttpTest, PlainHttpReachesThisMachineOnlyWhereTheBuildAllowsIt) {
  const std::string url = cloud.base() + "/objects/j/0?sig=s";
  // The shipped settings (and their fallback) refuse a loopback URL before anything is sent, as a
  // server-supplied upload or download URL could point at a local service.
  const std::shared_ptr<const HttpClient> refusing[] = {
      *HttpClient::build(HttpSettings::shipped()), HttpClient::build_shipped(),
      api::make_api_client("https://app.threadnest.site")->connection().http};
  for (const auto& client : refusing) {
    const auto reply = send(client, HttpRequest::get(url));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().cause, TransportFailure::Cause::Refused);
  }
  EXPECT_EQ(cloud.count(), 0u);
  // A test build's client, and a program whose own default base is plain http on this machine.
  const std::shared_ptr<const HttpClient> allowed[] = {
      http, HttpClient::build_shipped(/*loopback_http=*/true),
      api::make_api_client("https://app.threadnest.site", /*loopback_http=*/true)->connection().http,
      api::make_api_client(cloud.base())->connection().http};
  for (const auto& client : allowed) EXPECT_TRUE(send(client, HttpRequest::get(url)));
  EXPECT_EQ(cloud.count(), std::size(allowed));
  // Plain http elsewhere stays refused either way.
  const auto elsewhere = send(http, HttpRequest::get("http://192.0.2.1/objects/j/0"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().cause, TransportFailure::Cause::Refused);
}

TEST_F(HttpTest, RedirectsAreNotFollowed) {
  Fault moved = Fault::answer(307, "");
  moved.headers = {{"Location", cloud.base() + "/objects/elsewhere"}};
  cloud.script(Endpoint::PutObject, {moved});
  HttpRequest request = put_request(object_url());
  request.body = "abc";
  const auto reply = send(http, request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 307);
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(HttpTest, APathAsIsGoesOutByteForByte) {
  const std::string path = "/objects/r/a/./b/../c.bin?X-Sig=a%2Fb";
  struct Case {
    const char* what;
    std::string method;
    bool as_is;
    std::string target;
  };
  const Case cases[] = {
      {"storage PUT", "PUT", true, path},
      {"storage GET", "GET", true, path},
      // Without it curl tidies the path; the same handle serves this request after the ones above.
      {"API request", "GET", false, "/objects/r/a/c.bin?X-Sig=a%2Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.clear_requests();
    HttpRequest request = c.method == "PUT" ? put_request(cloud.base() + path) : HttpRequest::get(cloud.base() + path);
    if (c.method == "PUT") request.body = "abc";
    request.path_as_is = c.as_is;
    ASSERT_TRUE(send(http, request));
    const auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
  }
}

TEST_F(HttpTest, ConnectionsAreReusedAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          const auto reply = send(http, HttpRequest::get(cloud.base() + "/api/import/jobs/j"));
          EXPECT_TRUE(reply && reply->status == 401);
        }
      });
    }
  }
  EXPECT_EQ(cloud.requests().size(), std::size_t{kThreads * kEach});
  EXPECT_LE(cloud.connections_accepted(), std::size_t{2 * kThreads});
}

std::string md5_hex(std::string_view bytes) {
  auto digest = crypto::Digest::md5();
  digest.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return digest.hex();
}

// As many streamed PUTs at once as a boosted run makes: each reply belongs to its own request,
// each object holds what was sent, and the connections are kept for the next requests instead
// of being closed and opened again.
TEST_F(HttpTest, ManyStreamedPutsAtOnceAreAnsweredRightOnKeptConnections) {
  constexpr int kThreads = 16;
  constexpr int kEach = 25;
  auto body_of = [](int thread, int i) {
    return fmt::format("thread {} request {}:", thread, i) +
           std::string(1000 + 97 * static_cast<std::size_t>(i), static_cast<char>('a' + thread));
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string body = body_of(t, i);
          PieceSource source;
          source.push(body.substr(0, body.size() / 2));
          source.push(body.substr(body.size() / 2));
          source.close();
          Transfer transfer(http, put_request(fmt::format("{}/objects/t{}/{}", cloud.base(), t, i)));
          transfer.stream_body(source, body.size());
          const auto reply = transfer.run();
          ASSERT_TRUE(reply);
          EXPECT_EQ(reply->status, 200);
          EXPECT_EQ(reply->header("ETag"), "\"" + md5_hex(body) + "\"");
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(cloud.object(fmt::format("t{}", t), i), body_of(t, i));
  }
  EXPECT_LE(cloud.connections_accepted(), std::size_t{2 * kThreads});
  EXPECT_GE(http->idle_handles(), 1u);
  EXPECT_LE(http->idle_handles(), HttpClient::kIdleHandles);
}

// A transfer stopped while its body waits gives its handles back; the next transfer takes them
// and is fed, woken and answered as usual, and so is an API call after it.
TEST_F(HttpTest, TheHandlesOfAStoppedTransferServeTheNextOnes) {
  {
    PieceSource source;
    source.push("abc");  // and then nothing: the body waits for more
    Transfer transfer(http, put_request(object_url()));
    transfer.stream_body(source, 10);
    std::stop_source stop;
    std::jthread stopper([&] {
      while (source.reads() < 2) std::this_thread::sleep_for(1ms);
      stop.request_stop();
    });
    const auto reply = transfer.run(stop.get_token());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().cause, TransportFailure::Cause::Stopped);
  }
  EXPECT_EQ(http->idle_handles(), 1u);

  PieceSource source;
  Transfer transfer(http, put_request(object_url()));
  EXPECT_EQ(http->idle_handles(), 0u);
  transfer.stream_body(source, 6);
  const auto reply = run_fed(transfer, source, [&] {
    source.push("abc");
    transfer.wake();
    // Only once the transfer has taken the first piece and asked again is the second there.
    while (source.reads() < 2) std::this_thread::sleep_for(1ms);
    source.push("def");
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("ETag"), "\"" + md5_hex("abcdef") + "\"");
  // The stopped request never came whole, so the stand-in logged only this one.
  const auto log = cloud.requests(Endpoint::PutObject);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, "abcdef");

  const auto answered = send(http, HttpRequest::get(cloud.base() + "/api/import/jobs/j"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 401);
}

// An exception out of a body sink or source never crosses curl: it ends the transfer as broken,
// and the client goes on.
TEST_F(HttpTest, AnExceptionFromABodySinkOrSourceEndsOnlyThatTransfer) {
  cloud.serve_download("/downloads/p", std::string(100000, 'p'));
  {
    Transfer transfer(http, HttpRequest::get(cloud.base() + "/downloads/p"));
    transfer.receive_body([](std::uint16_t, std::string_view) -> bool { throw std::bad_alloc(); });
    const auto reply = transfer.run();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->body_failure);
    EXPECT_EQ(reply->body_failure->cause, TransportFailure::Cause::Other);
  }
  {
    struct Throwing : BodySource {
      Piece read(std::span<char>) override { throw std::runtime_error("disk gone"); }
    } source;
    Transfer transfer(http, put_request(object_url()));
    transfer.stream_body(source, 10);
    const auto reply = transfer.run();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().cause, TransportFailure::Cause::Other);
    EXPECT_NE(reply.error().detail.find("disk gone"), std::string::npos) << reply.error().detail;
  }
  const auto answered = send(http, HttpRequest::get(cloud.base() + "/downloads/p"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body.size(), 100000u);
}

// A bound on the reply body ends the transfer as TooLarge, whether the head announces more or the
// body only turns out longer.
TEST_F(HttpTest, AReplyBodyBeyondItsBoundEndsTheTransfer) {
  cloud.serve_download("/downloads/p", std::string(100000, 'p'));
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "without a length");
    if (!announced) cloud.script(Endpoint::Download, {test::fault([](Fault& f) { f.no_length = true; })});
    HttpRequest request = HttpRequest::get(cloud.base() + "/downloads/p");
    request.max_body = 99999;
    const auto reply = send(http, request);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->body_failure);
    EXPECT_EQ(reply->body_failure->cause, TransportFailure::Cause::TooLarge);
    EXPECT_LE(reply->body.size(), 99999u);
    request.max_body = 100000;
    if (!announced) cloud.script(Endpoint::Download, {test::fault([](Fault& f) { f.no_length = true; })});
    const auto whole = send(http, request);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->body_complete());
    EXPECT_EQ(whole->body.size(), 100000u);
  }
}

// After a transfer that failed in any way, every kind of transfer works on the same client as on a
// fresh one: the failed transfer's handles must not carry anything into the next transfer.
TEST_F(HttpTest, AFailedTransferLeavesEveryKindOfTransferWorking) {
  const std::string download = "/downloads/linux/latest.json";
  cloud.serve_download(download, std::string(300000, 'm'));
  api::UsbItem item;
  item.file_id = "f1";
  cloud.add_usb_item(item, std::string(200000, 'o'));
  const std::string object = cloud.base() + "/objects/usb/f1?sig=usb";

  struct Failure {
    const char* what;
    std::function<void(const std::shared_ptr<const HttpClient>&)> fail;
  };
  const auto sink_get = [](const std::shared_ptr<const HttpClient>& client, const std::string& url) {
    Transfer transfer(client, HttpRequest::get(url));
    std::string body;
    transfer.receive_body([&](std::uint16_t, std::string_view piece) {
      body.append(piece);
      return true;
    });
    auto reply = transfer.run();
    return std::make_pair(std::move(reply), body);
  };
  test::JunkServer not_tls;
  const Failure failures[] = {
      {"a name that does not resolve",
       [&](const auto& client) {
         EXPECT_FALSE(sink_get(client, "https://threadnest-test.invalid/latest.json").first);
       }},
      {"a refused connection",
       [&](const auto& client) {
         EXPECT_FALSE(sink_get(client, fmt::format("http://127.0.0.1:{}/x", test::closed_port())).first);
       }},
      {"a TLS error",
       [&](const auto& client) {
         EXPECT_FALSE(send(client, HttpRequest::get(fmt::format("https://127.0.0.1:{}/x", not_tls.port()))));
       }},
      {"a transfer stopped while its name resolves",
       [&](const auto& client) {
         std::stop_source stop;
         stop.request_stop();
         Transfer transfer(client, HttpRequest::get("https://threadnest-test.invalid/latest.json"));
         transfer.receive_body([](std::uint16_t, std::string_view) { return true; });
         EXPECT_FALSE(transfer.run(stop.get_token()));
       }},
      {"a cut reply",
       [&](const auto& client) {
         cloud.script(Endpoint::Download, {test::fault([](Fault& f) {
                        f.body = std::string(300000, 'm');
                        f.drop_after_head = true;
                      })});
         auto [reply, body] = sink_get(client, cloud.base() + download);
         EXPECT_TRUE(!reply || reply->body_failure);
       }},
  };

  struct Kind {
    const char* what;
    std::function<void(const std::shared_ptr<const HttpClient>&)> works;
  };
  const Kind kinds[] = {
      {"a download into a body sink",
       [&](const auto& client) {
         auto [reply, body] = sink_get(client, cloud.base() + download);
         ASSERT_TRUE(reply) << reply.error().detail;
         EXPECT_EQ(reply->status, 200);
         EXPECT_TRUE(reply->body_complete());
         EXPECT_EQ(body.size(), 300000u);
       }},
      {"an object download",
       [&](const auto& client) {
         std::size_t got = 0;
         auto reply = api::download_object(
             client, object,
             [&](std::uint16_t, std::string_view piece) {
               got += piece.size();
               return true;
             },
             api::ObjectUrlRules{.allow_loopback_http = true});
         ASSERT_TRUE(reply);
         EXPECT_EQ(reply->status, 200);
         EXPECT_TRUE(reply->body_complete);
         EXPECT_EQ(got, 200000u);
       }},
      {"a JSON request",
       [&](const auto& client) {
         auto reply = send(client, HttpRequest::get(cloud.base() + "/api/import/jobs/j"));
         ASSERT_TRUE(reply) << reply.error().detail;
         EXPECT_EQ(reply->status, 401);
       }},
      {"an NDJSON request",
       [&](const auto& client) {
         auto reply = send(client, HttpRequest::post(cloud.base() + "/api/import/jobs", "application/x-ndjson",
                                                     "{\"a\":1}\n{\"b\":2}\n"));
         ASSERT_TRUE(reply) << reply.error().detail;
         EXPECT_EQ(reply->status, 401);
       }},
      {"a streamed upload",
       [&](const auto& client) {
         PieceSource source;
         source.push("abc");
         source.push("def");
         source.close();
         Transfer transfer(client, put_request(object_url()));
         transfer.stream_body(source, 6);
         auto reply = transfer.run();
         ASSERT_TRUE(reply) << reply.error().detail;
         EXPECT_EQ(reply->status, 200);
         EXPECT_EQ(reply->header("ETag"), "\"" + md5_hex("abcdef") + "\"");
       }},
  };

  for (const Failure& failure : failures) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(failure.what) + ", then " + kind.what);
      const auto client = client_with_read(5s);
      failure.fail(client);
      kind.works(client);
      // And once more, on whatever handle that transfer left.
      kind.works(client);
    }
  }
}

}  // namespace
}  // namespace tn::http
