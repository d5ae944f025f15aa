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
    {
      std::lock_guard lock(mutex_);
      if (answers_.empty()) co_return fail("error sending request: no scripted answer");
      answer = std::move(answers_.front());
      answers_.pop_front();
      requests_.push_back(request);
    }
    if (answer.meanwhile) co_await answer.meanwhile();
    if (answer.failure) co_return fail(*answer.failure);
    if (request.on_headers) request.on_headers();
    co_return network::HttpResponse{{answer.status, std::move(answer.headers)},
                                    std::make_unique<Body>(std::move(answer.body))};
  }

 private:
  class Body final : public network::HttpBody {
   public:
    explicit Body(std::string data) : data_(std::move(data)) {}
    boost::asio::awaitable<Result<std::string>> read_some() override { co_return std::exchange(data_, {}); }

   private:
    std::string data_;
  };

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<network::HttpRequest> requests_;
};

}  // namespace lindevar::testing
