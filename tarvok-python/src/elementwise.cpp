// Element-wise operators, math methods and module functions of Array. There
// is no broadcasting and no type promotion: arrays combine only with arrays
// of the same shape, or with one 32-bit float.

#include <cmath>

#include "array.hpp"
#include "module.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/elementwise/binary.hpp"
#include "tarvok_gpu/application/elementwise/scalar.hpp"
#include "tarvok_gpu/application/elementwise/unary.hpp"

namespace tarvok_python {

namespace {

namespace ops = tarvok_core::domain::ops;
using tarvok_gpu::application::elementwise::binary::binary_elementwise;
using tarvok_gpu::application::elementwise::scalar::scalar_elementwise;
using tarvok_gpu::application::elementwise::unary::unary_elementwise;
using binding::Args;
using binding::FixedString;
using binding::Ref;
using tarvok_gpu::infrastructure::GpuDevice;

// The operator's text in its TypeError, e.g. "+".
template <FixedString Symbol>
[[noreturn]] void unsupported_operand() {
    binding::raise(PyExc_TypeError, support::format("unsupported operand type(s) for {}", Symbol.view()));
}

template <FixedString Symbol>
float scalar_operand(PyObject* other) {
    const std::optional<float> s = binding::try_f32(other);
    if (!s) unsupported_operand<Symbol>();
    return *s;
}

// a op other, for an array or a scalar other.
template <class Op, FixedString Symbol>
Ref forward(const PyArray& a, PyObject* other) {
    if (const PyArray* b = binding::try_instance<PyArray>(other, array_class)) {
        if (a.shape != b->shape)
            binding::raise(PyExc_ValueError, support::format("shape mismatch: {} vs {}", support::display_list(a.shape),
                                                             support::display_list(b->shape)));
        require_same_device(a, *b);
        return array_from_work(
            a, [&](const GpuDevice& gpu) { return binary_elementwise<Op>(gpu, a.buffer, b->buffer); });
    }
    const float s = scalar_operand<Symbol>(other);
    return array_from_work(a, [&](const GpuDevice& gpu) { return scalar_elementwise<Op>(gpu, a.buffer, s); });
}

template <class Op>
Ref unary(const PyArray& a) {
    return array_from_work(a, [&](const GpuDevice& gpu) { return unary_elementwise<Op>(gpu, a.buffer); });
}

// Two kernels in a row; the first one's buffer is dropped before the lock
// is taken back.
template <class First, class Second>
Ref composed(const PyArray& a, float s) {
    return array_from_work(a, [&](const GpuDevice& gpu) {
        if constexpr (std::is_same_v<First, ops::MulOp>) {
            auto t = scalar_elementwise<First>(gpu, a.buffer, s);
            if (!t.ok()) return t;
            return unary_elementwise<Second>(gpu, t.value());
        } else {
            auto t = unary_elementwise<First>(gpu, a.buffer);
            if (!t.ok()) return t;
            return scalar_elementwise<Second>(gpu, t.value(), s);
        }
    });
}

// s - a = (-a) + s
Ref reflected_sub(const PyArray& a, PyObject* other) {
    return composed<ops::NegOp, ops::AddOp>(a, scalar_operand<"-">(other));
}

// s / a = (1 / a) * s
Ref reflected_div(const PyArray& a, PyObject* other) {
    return composed<ops::RecipOp, ops::MulOp>(a, scalar_operand<"/">(other));
}

// s ** a = exp(a * ln s), for s > 0 after rounding to 32 bits.
Ref reflected_pow(const PyArray& a, PyObject* other) {
    const float s = scalar_operand<"**">(other);
    if (s <= 0.0f) binding::raise(PyExc_ValueError, "power base must be positive");
    return composed<ops::MulOp, ops::ExpOp>(a, std::log(s));
}

// The number slot: the left operand's forward method, else the right
// operand's reflected one.
template <class Op, FixedString Symbol, Ref (*Reflected)(const PyArray&, PyObject*)>
Ref number_slot(PyObject* left, PyObject* right) {
    if (const PyArray* a = binding::try_instance<PyArray>(left, array_class)) return forward<Op, Symbol>(*a, right);
    if (const PyArray* b = binding::try_instance<PyArray>(right, array_class)) return Reflected(*b, left);
    return Ref::borrow(Py_NotImplemented);
}

// A modulus means nothing for floats: refused, in the interpreter's words for
// operands that do not support it, as for NumPy's float arrays.
Ref power_slot(PyObject* left, PyObject* right, PyObject* modulus) {
    if (modulus != Py_None)
        binding::raise(PyExc_TypeError,
                       support::format("unsupported operand type(s) for ** or pow(): '{}', '{}', '{}'",
                                       binding::type_name(left), binding::type_name(right),
                                       binding::type_name(modulus)));
    return number_slot<ops::PowOp, "**", reflected_pow>(left, right);
}

template <class Op>
Ref method(PyObject* self) {
    return unary<Op>(self_array(self));
}

template <class Op, FixedString Symbol>
Ref binary_function(PyObject*, const Args<2>& args) {
    return forward<Op, Symbol>(as_array(args[0]), args[1].object);
}

template <class Op>
Ref unary_function(PyObject*, const Args<1>& args) {
    return unary<Op>(as_array(args[0]));
}

constexpr binding::Entry methods[] = {
    // A NumPy array on the left hands the operator to the reflected slot
    // instead of applying it element by element to this object.
    binding::none_attribute<"__array_ufunc__">(),
    binding::method<"exp($self)", method<ops::ExpOp>>(),   binding::method<"log($self)", method<ops::LnOp>>(),
    binding::method<"sin($self)", method<ops::SinOp>>(),   binding::method<"cos($self)", method<ops::CosOp>>(),
    binding::method<"sqrt($self)", method<ops::SqrtOp>>(), binding::method<"abs($self)", method<ops::AbsOp>>(),
    binding::method<"neg($self)", method<ops::NegOp>>(),
};
const PyType_Slot slots[] = {
    {Py_nb_add, reinterpret_cast<void*>(&binding::binary_slot<number_slot<ops::AddOp, "+", forward<ops::AddOp, "+">>>)},
    {Py_nb_subtract, reinterpret_cast<void*>(&binding::binary_slot<number_slot<ops::SubOp, "-", reflected_sub>>)},
    {Py_nb_multiply,
     reinterpret_cast<void*>(&binding::binary_slot<number_slot<ops::MulOp, "*", forward<ops::MulOp, "*">>>)},
    {Py_nb_true_divide, reinterpret_cast<void*>(&binding::binary_slot<number_slot<ops::DivOp, "/", reflected_div>>)},
    {Py_nb_power, reinterpret_cast<void*>(&binding::ternary_slot<power_slot>)},
};
binding::MethodTable table{&array_class, table_ordinal("elementwise"), methods, slots};
const binding::Submit submit_table{table};

constexpr binding::Entry functions[] = {
    binding::function<"add(a, b)", binary_function<ops::AddOp, "+">>(),
    binding::function<"sub(a, b)", binary_function<ops::SubOp, "-">>(),
    binding::function<"mul(a, b)", binary_function<ops::MulOp, "*">>(),
    binding::function<"div(a, b)", binary_function<ops::DivOp, "/">>(),
    binding::function<"pow(a, b)", binary_function<ops::PowOp, "**">>(),
    binding::function<"exp(a)", unary_function<ops::ExpOp>>(),
    binding::function<"log(a)", unary_function<ops::LnOp>>(),
    binding::function<"sin(a)", unary_function<ops::SinOp>>(),
    binding::function<"cos(a)", unary_function<ops::CosOp>>(),
    binding::function<"sqrt(a)", unary_function<ops::SqrtOp>>(),
    binding::function<"abs(a)", unary_function<ops::AbsOp>>(),
    binding::function<"neg(a)", unary_function<ops::NegOp>>(),
};
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace tarvok_python
