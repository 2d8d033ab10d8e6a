// A worker's OwnerLink: names through the owner's snapshot and NeedDns
// messages, egress by the deployment's rules. Private to the cluster.
#pragma once

#include <string>
#include <unordered_map>

#include "qzfastserver/qz_app_config.h"
#include "qzfastserver/qz_channel.h"
#include "qzfastserver/qz_deploy.h"
#include "qzfastserver/qz_owner.h"
#include "qzfastserver/qz_snapshot.h"

namespace qz {

class WorkerOwnerLink final : public OwnerLink {
 public:
  WorkerOwnerLink(BoundedChannel<OwnerMsg>& owner, EgressPolicy egress) : owner_(owner), egress_(egress) {}

  // The snapshot to answer from; the worker hands in each new publication.
  void refresh(SnapshotRef snap) { snap_ = std::move(snap); }

  void need_dns(const std::string& domain) override;
  std::optional<SocketAddr> cached_addr(const std::string& domain, Instant now) override;
  std::optional<std::string> dns_failure(const std::string& domain, Instant now) override;
  bool egress_allowed(const SocketAddr& addr) const override { return egress_.allows(addr); }

  // A name is asked again at most this often while it is still wanted.
  static constexpr Duration kReask = std::chrono::seconds(1);
  static constexpr size_t kMaxAsked = 4096;

 private:
  BoundedChannel<OwnerMsg>& owner_;
  EgressPolicy egress_;
  SnapshotRef snap_;
  std::unordered_map<std::string, Instant> asked_;  // name -> when last asked
};

}  // namespace qz
