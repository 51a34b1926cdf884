// Answers that are a function of the store's state: the origins that
// cross-origin requests may come from, and for each subject the body of
// GET /api/apps and the place its weather is asked for. They are built once per
// store version (Store::version) and kept while it stays the same; any change
// the store holds raises the version, and the next request builds them anew.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace trellios {

// The weather place of a subject's settings: "weatherCity" set and both
// coordinates readable (parseCoordinate).
struct WeatherPlace {
  std::string city;
  double lat = 0;
  double lon = 0;
  std::string key;  // cacheKey(lat, lon)
};

// The settings of a subject as its answers carry them: its own record whole;
// a record of another that stands in for it (Store::SettingsOf) only with the
// keys TrelliBar reads for its look and whether it shows the weather, so that
// the place and every other key stay the owner's.
std::map<std::string, std::string> answeredSettings(const Store::SettingsRecord& record);

// One subject's answers at one store version.
struct SubjectAnswers {
  std::string apps;     // the body of GET /api/apps: the list, then SettingsFor(subject)
  std::string appsTag;  // the list's version (appsTag), its ETag
  // None: the settings name no usable place. The place of a record that
  // stands in for the subject's has an empty city, so that no answer names it.
  std::optional<WeatherPlace> place;
};

class StoreAnswers {
 public:
  // The store is the caller's and must outlive this.
  explicit StoreAnswers(const Store& store);
  StoreAnswers(const StoreAnswers&) = delete;
  StoreAnswers& operator=(const StoreAnswers&) = delete;

  // True when origin is the origin of an app listed now (Store::AppOrigins,
  // exact comparison).
  bool allowsOrigin(std::string_view origin) const;
  // The subject's answers as the store holds it now. The pointer keeps them
  // alive; it is cheap to copy on the thread that asked.
  std::shared_ptr<const SubjectAnswers> forSubject(const std::string& sub) const;
  // The body of GET /api/apps for the subject, kept alive by the pointer.
  std::shared_ptr<const std::string> appsBody(const std::string& sub) const;

  // Subjects kept per version; past that the kept ones are dropped and built again.
  static constexpr std::size_t kSubjects = 32;

 private:
  struct Generation;
  // What one thread holds of the current generation: lookups without a lock,
  // and shares counted per thread, not on one counter that all threads write.
  struct Local {
    struct Entry {
      std::string sub;
      std::shared_ptr<const SubjectAnswers> answers;
      std::shared_ptr<const std::string> apps;  // into answers
    };
    std::uint64_t owner = 0;  // the StoreAnswers these belong to
    std::shared_ptr<const Generation> gen;
    std::array<Entry, 4> entries;
    std::size_t next = 0;
  };

  const Generation& current() const;
  const Local::Entry& entry(const std::string& sub) const;
  std::shared_ptr<const Generation> build(std::uint64_t version) const;
  std::shared_ptr<const SubjectAnswers> buildSubject(const Generation& gen, const std::string& sub) const;

  static thread_local Local local_;

  const Store& store_;
  const std::uint64_t id_;
  mutable std::mutex mu_;  // guards shared_
  mutable std::shared_ptr<const Generation> shared_;
};

}  // namespace trellios
