// The serving half of the test service nodes (DNS, KDC, planner): a node on
// loopback, stepped by its own thread, that reads each request stream to
// its FIN and hands the bytes to the node's answer function, which writes
// the answer on the stream (or nothing, to stay silent).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node_test_util.h"

namespace qz::testing {

class ServiceTestNode {
 public:
  using Answer = std::function<void(QuicConnection& c, int64_t stream, const Bytes& request)>;

  ServiceTestNode(const std::string& domain, Answer answer)
      : answer_(std::move(answer)), node_(make_node(domain, identity_for(domain))) {
    thread_ = std::thread([this] { run(); });
  }
  ~ServiceTestNode() {
    stop_ = true;
    thread_.join();
  }
  ServiceTestNode(const ServiceTestNode&) = delete;
  ServiceTestNode& operator=(const ServiceTestNode&) = delete;

  SocketAddr addr() const { return node_->endpoint().local(); }

 private:
  void run() {
    using namespace std::chrono_literals;
    struct Reading {
      SocketAddr from;
      int64_t id;
      Bytes data;
    };
    std::vector<Reading> reading;
    while (!stop_.load()) {
      node_->step();
      Endpoint& ep = node_->endpoint();
      for (auto& [from, ids] : ep.take_opened_streams())
        for (int64_t id : ids) reading.push_back({from, id, {}});
      for (auto it = reading.begin(); it != reading.end();) {
        QuicConnection* c = ep.connection(it->from);
        if (!c) {
          it = reading.erase(it);
          continue;
        }
        auto r = c->read(it->id);
        it->data.insert(it->data.end(), r.data.begin(), r.data.end());
        if (!r.fin) {
          ++it;
          continue;
        }
        answer_(*c, it->id, it->data);
        it = reading.erase(it);
      }
      node_->flush();
      node_->wait(2ms);
    }
  }

  Answer answer_;
  std::unique_ptr<Node> node_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace qz::testing
