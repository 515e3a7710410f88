#include <utility>
#include <vector>

#include "internal/json/json.h"

namespace vexlin::json {
namespace {

bool IsNonEmptyContainer(const Value& value) {
  if (const auto* a = std::get_if<Array>(&value.v)) return !a->empty();
  if (const auto* o = std::get_if<Object>(&value.v)) return !o->empty();
  return false;
}

// Moves the non-empty arrays and objects directly inside `value` to `pending` and
// empties `value`, so that destroying it afterwards recurses no further.
void TakeNested(Value& value, std::vector<Value>& pending) {
  if (auto* a = std::get_if<Array>(&value.v)) {
    for (Value& element : *a) {
      if (IsNonEmptyContainer(element)) pending.push_back(std::move(element));
    }
    a->clear();
  } else if (auto* o = std::get_if<Object>(&value.v)) {
    for (auto& [key, member] : *o) {
      if (IsNonEmptyContainer(member)) pending.push_back(std::move(member));
    }
    o->clear();
  }
}

bool HasNested(const Value& value) {
  if (const auto* a = std::get_if<Array>(&value.v)) {
    for (const Value& element : *a) {
      if (IsNonEmptyContainer(element)) return true;
    }
  } else if (const auto* o = std::get_if<Object>(&value.v)) {
    for (const auto& [key, member] : *o) {
      if (IsNonEmptyContainer(member)) return true;
    }
  }
  return false;
}

}  // namespace

Value::Value(const Value& other) {
  struct Copy {
    const Value* from;
    Value* to;
  };
  std::vector<Copy> pending{{&other, this}};
  while (!pending.empty()) {
    Copy c = pending.back();
    pending.pop_back();
    if (const auto* a = std::get_if<Array>(&c.from->v)) {
      // Sized once, so the addresses of the elements stay put until they are filled.
      Array& to = c.to->v.emplace<Array>(a->size());
      for (size_t i = 0; i < a->size(); ++i) pending.push_back({&(*a)[i], &to[i]});
    } else if (const auto* o = std::get_if<Object>(&c.from->v)) {
      Object& to = c.to->v.emplace<Object>();
      for (const auto& [key, member] : *o) {
        auto it = to.emplace_hint(to.end(), key, Value());
        pending.push_back({&member, &it->second});
      }
    } else {
      c.to->v = c.from->v;  // a scalar
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {
  // A flat value (scalar, or containers of scalars) is destroyed by the members' own
  // destructors at a depth of one; only nested containers are taken apart here.
  if (!HasNested(*this)) return;
  std::vector<Value> pending;
  TakeNested(*this, pending);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    TakeNested(next, pending);
  }
}

}  // namespace vexlin::json
