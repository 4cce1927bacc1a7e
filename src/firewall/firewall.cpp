#include "firewall/firewall.h"

#include <fmt/format.h>
#include <mutex>

namespace kestal::firewall {

Config DefaultConfig() {
  return Config{};
}

Manager::Manager(EventLogger* logger, Config settings)
    : logger_(logger), settings_(std::move(settings)),
      nftables_(std::make_unique<NftablesExecutor>(logger, std::chrono::seconds(10),
                                                   std::make_unique<RealCommandRunner>())),
      xdp_(logger), fail2banFactory_(NewFail2banGenerator) {
  if (logger_ != nullptr) {
    logger_->Info("firewall_manager_initialized",
                  {{"table_name", settings_.TableName},
                   {"family", settings_.Family},
                   {"sync_interval", FormatDuration(settings_.SyncInterval)},
                   {"command_timeout", FormatDuration(settings_.CommandTimeout)}});
  }
}

std::unique_ptr<Manager> NewManager(EventLogger* logger, const Config* settings) {
  return std::make_unique<Manager>(logger, settings != nullptr ? *settings : DefaultConfig());
}

void Manager::SetNftablesRunner(std::unique_ptr<CommandRunner> runner) {
  nftables_ = std::make_unique<NftablesExecutor>(logger_, nftables_->Timeout(), std::move(runner));
}

void Manager::recordError(std::string text) {
  std::unique_lock lock(errorsMu_);
  errors_.push_back(std::move(text));
  if (errors_.size() > maxErrorHistory) {
    errors_.erase(errors_.begin());
  }
}

std::vector<std::string> Manager::ErrorHistory() const {
  std::shared_lock lock(errorsMu_);
  return errors_;
}

Status Manager::Initialize(std::stop_token stop) {
  if (logger_ != nullptr) {
    logger_->Info("firewall_initialize_start",
                  {{"table", settings_.TableName}, {"family", settings_.Family}});
  }

  NftablesConfig table =
      nftables_->BuildBaseTable(settings_.TableName, settings_.Family, settings_.QUICPort);
  if (auto st = nftables_->ApplyRuleset(stop, table); !st) {
    return FailWrap("failed to initialize base table", st.error());
  }

  if (settings_.EnableFail2ban) {
    std::unique_ptr<Fail2banGenerator> gen =
        fail2banFactory_ ? fail2banFactory_(logger_) : NewFail2banGenerator(logger_);
    if (gen) {
      gen->LoadDefaults();
      if (auto st = gen->Deploy(stop); !st) {
        if (logger_ != nullptr) {
          logger_->Warn("fail2ban_deploy_degraded", {{"error", st.error().Message()}});
        }
        recordError(fmt::format("fail2ban deploy degraded: {}", st.error().Message()));
      }
    }
  }

  if (settings_.EnableXDP && !settings_.XDPProgramPath.empty()) {
    if (auto st = xdp_.LoadProgram(settings_.XDPProgramPath); !st) {
      if (logger_ != nullptr) {
        logger_->Error("firewall_xdp_load_failed",
                       {{"error", st.error()}, {"path", settings_.XDPProgramPath}});
      }
    }
  }

  if (logger_ != nullptr) {
    logger_->Info("firewall_initialize_complete");
  }
  return {};
}

} // namespace kestal::firewall
