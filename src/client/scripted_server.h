// Test doubles for the client's conversations: a Transport whose server side is a
// script, and a sink that records the events.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/job_events.h"
#include "client/transport.h"

namespace diduvuvir::client::testing {

// A server that answers each line the client sends with what `respond` queues; once the
// queue runs dry it waits (reads time out), or with `closed` it ends the connection.
class ScriptedServer : public Transport {
 public:
  std::function<void(const std::string& line)> respond;
  std::vector<std::string> received;
  bool closed = false;

  void queue(const std::string& bytes) { pending_ += bytes; }
  // Called from `respond`: the next `count` bytes are the command's data, not lines;
  // `done` runs with them once they are all there.
  void expectData(std::size_t count, std::function<void(const std::string&)> done) {
    dataLeft_ = count;
    onData_ = std::move(done);
    data_.clear();
    if (count == 0) onData_(data_);
  }
  void write(std::string_view bytes) override {
    partial_ += bytes;
    for (;;) {
      if (dataLeft_ > 0) {
        const std::size_t n = std::min(dataLeft_, partial_.size());
        data_ += partial_.substr(0, n);
        partial_.erase(0, n);
        dataLeft_ -= n;
        if (dataLeft_ > 0) return;
        onData_(data_);
        continue;
      }
      const std::size_t end = partial_.find('\n');
      if (end == std::string::npos) return;
      const std::string line = partial_.substr(0, end);
      partial_.erase(0, end + 1);
      received.push_back(line);
      if (respond) respond(line);
    }
  }
  std::size_t read(char* data, std::size_t size, int) override {
    if (pending_.empty()) {
      if (closed) throw ConnectionLost("the server closed the connection");
      ++idleReads;
      if (onIdle) onIdle();
      return 0;
    }
    const std::size_t n = std::min(size, pending_.size());
    pending_.copy(data, n);
    pending_.erase(0, n);
    return n;
  }
  std::string peer() const override { return "scripted:1"; }

  int idleReads = 0;
  std::function<void()> onIdle;

 private:
  std::string pending_;
  std::string partial_;
  std::size_t dataLeft_ = 0;
  std::string data_;
  std::function<void(const std::string&)> onData_;
};

class RecordingSink : public EventSink {
 public:
  void onEvent(const JobEvent& e) override { events.push_back(e); }
  std::vector<std::string> texts(JobEvent::Type type) const {
    std::vector<std::string> out;
    for (const JobEvent& e : events) {
      if (e.type == type)
        out.push_back(e.type == JobEvent::kRank ? std::to_string(e.rank) : e.text);
    }
    return out;
  }
  std::vector<JobEvent> events;
};

}  // namespace diduvuvir::client::testing
