// JSON whose objects name each key once. nlohmann keeps the last of two equal
// keys, so {"nights": 2, "nights": 300} would read as 300 nights: a request
// that says two things is refused instead.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelbra::util {

// The parsed text (discarded when it is no JSON); duplicate gets the path of
// the first key named twice in one object, at any depth ("params.nights"),
// or stays empty.
template <typename BasicJson>
BasicJson parse_json_once_each(std::string_view text, std::string& duplicate) {
  struct Level {
    bool object = false;
    std::set<std::string, std::less<>> keys;
    std::string key;  // the key being read
  };
  std::vector<Level> levels;
  duplicate.clear();
  const auto callback = [&](int, typename BasicJson::parse_event_t event, BasicJson& parsed) {
    using Event = typename BasicJson::parse_event_t;
    switch (event) {
      case Event::object_start: levels.push_back({true, {}, {}}); break;
      case Event::array_start: levels.push_back({false, {}, {}}); break;
      case Event::object_end:
      case Event::array_end:
        if (!levels.empty()) levels.pop_back();
        break;
      case Event::key: {
        if (levels.empty()) break;
        Level& here = levels.back();
        here.key = parsed.template get<std::string>();
        if (!here.keys.insert(here.key).second && duplicate.empty()) {
          for (const Level& l : levels)
            if (l.object) duplicate += (duplicate.empty() ? "" : ".") + l.key;
        }
        break;
      }
      case Event::value: break;
    }
    return true;
  };
  return BasicJson::parse(text, callback, false);
}

}  // namespace kelbra::util
