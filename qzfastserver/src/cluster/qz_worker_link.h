// A worker's OwnerLink: names through the owner's snapshot and NeedDns
// messages, egress by the deployment's rules. Private to the cluster.
#pragma once

#include <string>
#include <unordered_map>

#include "qzfastserver/qz_app_config.h"
#include "qzfastserver/qz_channel.h"
#include "qzfastserver/qz_deploy.h"
#include "qzfastserver/qz_enctype.h"
#include "qzfastserver/qz_owner.h"
#include "qzfastserver/qz_snapshot.h"

namespace qz {

class WorkerOwnerLink final : public OwnerLink {
 public:
  WorkerOwnerLink(BoundedChannel<OwnerMsg>& owner, DepConfig deployment,
                  const EncryptionTypePolicy* policy = nullptr, bool has_kdc = false)
      : owner_(owner), dep_(std::move(deployment)), egress_(dep_.egress), policy_(policy), has_kdc_(has_kdc) {}

  // The snapshot to answer from; the worker hands in each new publication.
  void refresh(SnapshotRef snap) { snap_ = std::move(snap); }

  void need_dns(const std::string& domain) override;
  std::optional<SocketAddr> cached_addr(const std::string& domain, Instant now) override;
  std::optional<std::string> dns_failure(const std::string& domain, Instant now) override;
  bool egress_allowed(const SocketAddr& addr) const override { return egress_.allows(addr); }
  bool use_type1(const std::string& domain) override;
  std::optional<KdcKeyChoice> cached_key_by_domain(const std::string& domain) override;
  void need_kdc_key_by_domain(const std::string& domain) override;
  std::optional<KdcKeyChoice> cached_key_by_id(KeyId id) override;
  const DepConfig* deployment() const override { return &dep_; }
  PlannerView planner(const std::string& layer, Instant now) override;
  std::optional<std::string> planner_failure(const std::string& layer, Instant now) override;

  // A name is asked again at most this often while it is still wanted.
  static constexpr Duration kReask = std::chrono::seconds(1);
  static constexpr size_t kMaxAsked = 4096;

 private:
  BoundedChannel<OwnerMsg>& owner_;
  // Whether name may be asked now (at most once per kReask while wanted).
  bool may_ask(std::unordered_map<std::string, Instant>& asked, const std::string& name);

  DepConfig dep_;
  EgressPolicy egress_;
  const EncryptionTypePolicy* policy_;
  bool has_kdc_;
  SnapshotRef snap_;
  std::unordered_map<std::string, Instant> asked_;      // name -> when last asked
  std::unordered_map<std::string, Instant> asked_key_;  // domain -> when its key was last asked
  std::unordered_map<std::string, Instant> asked_planner_;  // layer -> when last asked
};

}  // namespace qz
