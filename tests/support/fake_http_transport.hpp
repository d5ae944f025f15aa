#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "network/http_transport.hpp"

namespace lindevar::testing {

// An in-memory HTTP transport: answers each request with the next scripted answer and records
// what it was asked. It stands in where no real transport exists (the Windows cross build) and
// where a test needs exact control of the bytes.
class FakeHttpTransport final : public network::HttpTransport {
 public:
  struct Answer {
    int status = 200;
    std::vector<network::HttpHeader> headers;
    std::string body;
    std::optional<std::string> failure;  // the transport's own failure, before any answer
    // Awaited after the request is recorded and before it is answered: what else happens meanwhile.
    std::function<boost::asio::awaitable<void>()> meanwhile;
    // Set: reading the body fails with this text once `body` has been read.
    std::optional<std::string> body_failure;
  };

  void push(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<network::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  boost::asio::awaitable<Result<network::HttpResponse>> send(network::HttpRequest request) override {
    Answer answer;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      if (answers_.empty()) co_return fail("error sending request: no scripted answer");
      answer = std::move(answers_.front());
      answers_.pop_front();
      index = requests_.size();
      requests_.push_back(request);
      // The recorded copy keeps no body source: one that holds the app would hold this transport.
      requests_.back().body_source = nullptr;
    }
    if (answer.meanwhile) co_await answer.meanwhile();
    if (answer.failure) co_return fail(*answer.failure);
    // A streamed body is pulled to its end as a real transport would, and recorded as the body.
    if (request.body_source) {
      std::string streamed;
      char buffer[16 * 1024];
      for (;;) {
        auto piece = request.body_source(std::span<char>(buffer, sizeof buffer));
        if (!piece) co_return fail("error sending request: " + piece.error());
        if (*piece == 0) break;
        streamed.append(buffer, *piece);
      }
      std::lock_guard lock(mutex_);
      requests_[index].body = std::move(streamed);
    }
    if (request.on_headers) request.on_headers();
    co_return network::HttpResponse{{answer.status, std::move(answer.headers)},
                                    std::make_unique<Body>(std::move(answer.body), std::move(answer.body_failure))};
  }

 private:
  class Body final : public network::HttpBody {
   public:
    Body(std::string data, std::optional<std::string> failure) : data_(std::move(data)), failure_(std::move(failure)) {}
    boost::asio::awaitable<Result<std::string>> read_some() override {
      if (!data_.empty()) co_return std::exchange(data_, {});
      if (failure_) co_return fail(*failure_);
      co_return std::string();
    }

   private:
    std::string data_;
    std::optional<std::string> failure_;
  };

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<network::HttpRequest> requests_;
};

}  // namespace lindevar::testing
