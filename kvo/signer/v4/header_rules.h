#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Per-header decisions of the signer: whether a header takes part in the
// signature, and whether a presigned request moves it into its query.
namespace kvo::signer::v4 {

class rule {
 public:
  virtual ~rule() = default;
  virtual bool IsValid(std::string_view name) const = 0;
};

// Valid at the first member that is.
class rules final : public rule {
 public:
  explicit rules(std::vector<std::shared_ptr<const rule>> members) : members_(std::move(members)) {}
  bool IsValid(std::string_view name) const override;

 private:
  std::vector<std::shared_ptr<const rule>> members_;
};

// Exact membership; letter case counts.
class mapRule final : public rule {
 public:
  explicit mapRule(std::set<std::string, std::less<>> names) : names_(std::move(names)) {}
  bool IsValid(std::string_view name) const override { return names_.contains(name); }

 private:
  std::set<std::string, std::less<>> names_;
};

class whitelist final : public rule {
 public:
  explicit whitelist(std::shared_ptr<const rule> inner) : inner_(std::move(inner)) {}
  bool IsValid(std::string_view name) const override { return inner_->IsValid(name); }

 private:
  std::shared_ptr<const rule> inner_;
};

class blacklist final : public rule {
 public:
  explicit blacklist(std::shared_ptr<const rule> inner) : inner_(std::move(inner)) {}
  bool IsValid(std::string_view name) const override { return !inner_->IsValid(name); }

 private:
  std::shared_ptr<const rule> inner_;
};

// The canonical header form of the name begins with one of the prefixes.
class patterns final : public rule {
 public:
  explicit patterns(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}
  bool IsValid(std::string_view name) const override;

 private:
  std::vector<std::string> prefixes_;
};

// Valid when every member is.
class inclusiveRules final : public rule {
 public:
  explicit inclusiveRules(std::vector<std::shared_ptr<const rule>> members)
      : members_(std::move(members)) {}
  bool IsValid(std::string_view name) const override;

 private:
  std::vector<std::shared_ptr<const rule>> members_;
};

// The tables, built on first use and read-only afterwards.
const rule& excludedHeaders();
const rule& mustSignHeaders();
const rule& hoistableHeaders();

}  // namespace kvo::signer::v4
