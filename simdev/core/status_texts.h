// The texts of a simulated library's statuses, made the same way for every library: the name is
// the enumerator's own, from the library's status list; the description is the library's own
// words where it wrote some, and otherwise follows from the name by the library's rule. Each
// library builds its table once; the texts stay valid for the life of the process.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace pelmo::simdev {

template <class Status>
class StatusTexts {
 public:
  using Named = std::pair<Status, std::string_view>;
  using DescribeFromName = std::string (*)(std::string_view name);

  // `statuses` holds every enumerator of the list with its name, `written` the descriptions the
  // library words itself. `from_name` describes the others (null: the name is the description).
  // `unknown_name` and `unknown_description` are the texts of a value outside the list (null:
  // it has none).
  StatusTexts(std::initializer_list<Named> statuses, std::span<const Named> written,
              DescribeFromName from_name, const char* unknown_name, const char* unknown_description)
      : unknown_name_(unknown_name), unknown_description_(unknown_description) {
    std::unordered_map<int, std::string_view> own;
    for (const auto& [status, text] : written) own.emplace(static_cast<int>(status), text);
    for (const auto& [status, name] : statuses) {
      const auto mine = own.find(static_cast<int>(status));
      std::string description = mine != own.end() ? std::string(mine->second)
                                : from_name       ? from_name(name)
                                                  : std::string(name);
      texts_.emplace(static_cast<int>(status), Texts{std::string(name), std::move(description)});
    }
  }

  [[nodiscard]] const char* name(Status status) const {
    const auto it = texts_.find(static_cast<int>(status));
    return it == texts_.end() ? unknown_name_ : it->second.name.c_str();
  }
  [[nodiscard]] const char* description(Status status) const {
    const auto it = texts_.find(static_cast<int>(status));
    return it == texts_.end() ? unknown_description_ : it->second.description.c_str();
  }

 private:
  struct Texts {
    std::string name;
    std::string description;
  };
  std::unordered_map<int, Texts> texts_;
  const char* unknown_name_;
  const char* unknown_description_;
};

}  // namespace pelmo::simdev
