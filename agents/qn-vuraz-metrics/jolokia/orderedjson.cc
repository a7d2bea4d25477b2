// A document builder for the JSON library's event parser that indexes large objects.
#include "agents/qn-vuraz-metrics/jolokia/orderedjson.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qn::agents::qn_vuraz_metrics::jolokia {
namespace {

using Json = text::Json;

// Below this many members a linear search is cheaper than keeping an index.
constexpr size_t kIndexFrom = 16;

class builder {
 public:
  builder(Json& root, size_t& probes) : root_(root), probes_(probes) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(Json::number_integer_t v) { return add(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return add(v); }
  bool string(Json::string_t& v) { return add(std::move(v)); }
  bool binary(Json::binary_t& v) { return add(Json::binary(std::move(v))); }

  bool start_object(size_t) {
    open_.push_back({place(Json::value_t::object), nullptr});
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    open_.push_back({place(Json::value_t::array), nullptr});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  // The member's place: the one already there under that name (its value is replaced), or a
  // new null member at the end.
  bool key(Json::string_t& name) {
    frame& f = open_.back();
    // The vector under the ordered map: its emplace would search again, by name.
    auto& members = static_cast<Json::object_t::Container&>(f.value->get_ref<Json::object_t&>());
    if (f.index) {
      ++probes_;
      auto [it, added] = f.index->try_emplace(name, members.size());
      if (!added) {
        member_ = &members[it->second].second;
        return true;
      }
    } else {
      for (auto& m : members) {
        ++probes_;
        if (m.first == name) {
          member_ = &m.second;
          return true;
        }
      }
      if (members.size() + 1 >= kIndexFrom) {
        f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
        f.index->reserve(kIndexFrom * 2);
        for (size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
        f.index->emplace(name, members.size());
      }
    }
    // A pointer into the members stays good until the next member is added, which is after
    // this one's value is done.
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }

  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  struct frame {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;  // large objects only
  };

  template <class V>
  bool add(V&& v) {
    (void)place(std::forward<V>(v));
    return true;
  }

  template <class V>
  Json* place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = open_.back().value;
    if (top->is_array()) {
      auto& a = top->get_ref<Json::array_t&>();
      a.emplace_back(std::forward<V>(v));
      return &a.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  Json& root_;
  size_t& probes_;
  std::vector<frame> open_;
  Json* member_ = nullptr;
};

}  // namespace

Json parseOrderedJson(std::string_view body, size_t* probes) {
  Json out;
  size_t n = 0;
  builder b(out, n);
  Json::sax_parse(body, &b);
  if (probes) *probes += n;
  return out;
}

}  // namespace qn::agents::qn_vuraz_metrics::jolokia
