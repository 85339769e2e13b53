/*
 * Maps the pointer variants for record fields and call arguments to their value types, and turns a
 * record's fields into arguments for the encoder.
 */
#include "remotable.h"

namespace trovik::soap {

namespace {
// Merges several lambdas into one visitor, whose call operator is picked by the pointer type the
// variant holds.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

ValueType TypeOf(const FieldRef& ref) {
  return std::visit(Overload{[](std::string*) { return ValueType::String; },
                             [](std::int32_t*) { return ValueType::Integer; },
                             [](std::unique_ptr<TXSDateTime>*) { return ValueType::DateTime; },
                             [](TByteDynArray*) { return ValueType::ByteArray; },
                             [](ArrayOfString*) { return ValueType::StringArray; }},
                    ref);
}

// Only the pointer's type counts, so a null date-time or record still reports its type.
ValueType TypeOf(const ArgRef& ref) {
  return std::visit(Overload{[](const std::string*) { return ValueType::String; },
                             [](const std::int32_t*) { return ValueType::Integer; },
                             [](const TXSDateTime*) { return ValueType::DateTime; },
                             [](const TByteDynArray*) { return ValueType::ByteArray; },
                             [](const ArrayOfString*) { return ValueType::StringArray; },
                             [](const TRemotable*) { return ValueType::Record; }},
                    ref);
}

// The arguments point into this record and must not be used after it is gone.
std::vector<std::pair<std::string_view, ArgRef>> TRemotable::FieldArgs() const {
  // Fields() hands out pointers for filling a record; here they are only read.
  auto fields = const_cast<TRemotable*>(this)->Fields();
  std::vector<std::pair<std::string_view, ArgRef>> args;
  args.reserve(fields.size());
  for (const auto& field : fields) {
    // Each lambda names ArgRef as its result because std::visit needs one common return type. An
    // unset date-time field yields a null TXSDateTime pointer, so it still counts as a date-time.
    ArgRef arg = std::visit(
        Overload{[](std::string* p) -> ArgRef { return p; }, [](std::int32_t* p) -> ArgRef { return p; },
                 [](std::unique_ptr<TXSDateTime>* p) -> ArgRef { return p->get(); },
                 [](TByteDynArray* p) -> ArgRef { return p; }, [](ArrayOfString* p) -> ArgRef { return p; }},
        field.ref);
    args.emplace_back(field.name, arg);
  }
  return args;
}

}  // namespace trovik::soap
