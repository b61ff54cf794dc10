// The second table of Point (an earlier ordinal, linked later), a class
// without a constructor, and functions that exercise the converters and the
// entry boundary.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "point.hpp"
#include "support/format.hpp"

namespace bindtest {

namespace {

using binding::Args;
using binding::Ref;

// self must hold a Point, and the argument must be an instance of point_class. The result is the
// dot product as a Python float; for example, (1, 2)·(3, 4) gives 11.
Ref dot(PyObject* self, const Args<1>& a) {
    const Point& p = binding::self_value<Point>(self);
    const Point& q = binding::instance<Point>(a[0], point_class);
    return binding::check(PyFloat_FromDouble(p.x * q.x + p.y * q.y));
}

Ref get_y(PyObject* self) { return binding::check(PyFloat_FromDouble(binding::self_value<Point>(self).y)); }

// Adds dot and the y property to Point from this file, next to what point.cpp adds.
constexpr binding::Entry point_entries[] = {
    binding::method<"dot($self, other)", dot>(),
    binding::property<"y", get_y>(),
};
// Takes ordinal 1, against ordinal 2 in point.cpp's table.
binding::MethodTable point_table{&point_class, 1, point_entries, {}};
const binding::Submit submit_point{point_table};

// Has no constructor slot, so Python code cannot create one. Only make_sealed does.
struct Sealed {
    int value;
};

// Released with a broken invariant: the interpreter reports it as unraisable.
struct Doomed {
    Doomed() = default;
    // Moving disarms the source. The temporary that wrap receives therefore raises no fault, and
    // only the value kept inside the Python object faults when it is released.
    Doomed(Doomed&& other) noexcept : armed(std::exchange(other.armed, false)) {}
    // noexcept(false) is needed because destructors are implicitly noexcept, and a throw from one
    // would otherwise end the process.
    ~Doomed() noexcept(false) {
        if (armed) support::raise_fault("doomed value released");
    }
    // Every default-made Doomed starts armed.
    bool armed = true;
};

Ref sealed_value(PyObject* self) { return binding::check(PyLong_FromLong(binding::self_value<Sealed>(self).value)); }
constexpr binding::Entry sealed_entries[] = {binding::property<"value", sealed_value>()};
// Has no class pointer and ordinal 0; it is passed straight to class_def as the class's own table,
// the same way point.cpp passes its table.
constexpr binding::MethodTable sealed_own{nullptr, 0, sealed_entries, {}};
constinit binding::ClassDef sealed_class =
    binding::class_def<Sealed>("Sealed", "rarudevo_bindtest.Sealed", "Made only from C++.", &sealed_own);
const binding::Submit submit_sealed{sealed_class};

constinit binding::ClassDef doomed_class =
    binding::class_def<Doomed>("Doomed", "rarudevo_bindtest.Doomed", "Faults when released.");
const binding::Submit submit_doomed{doomed_class};

// The argument goes through to_u64 and is then cast to int before being stored.
Ref make_sealed(PyObject*, const Args<1>& a) {
    return binding::wrap(sealed_class, Sealed{static_cast<int>(binding::to_u64(a[0]))});
}
Ref make_doomed(PyObject*, const Args<0>&) { return binding::wrap(doomed_class, Doomed{}); }

// Each echo returns the value after conversion, so a test sees exactly what the converter
// produced.
Ref echo_u64(PyObject*, const Args<1>& a) { return binding::check(PyLong_FromUnsignedLongLong(binding::to_u64(a[0]))); }
Ref echo_u32(PyObject*, const Args<1>& a) { return binding::check(PyLong_FromUnsignedLong(binding::to_u32(a[0]))); }
// The value comes back as the 32-bit float widened to double, so 0.1 returns as
// 0.10000000149011612.
Ref echo_f32(PyObject*, const Args<1>& a) { return binding::check(PyFloat_FromDouble(binding::to_f32(a[0]))); }

Ref echo_floats(PyObject*, const Args<1>& a) {
    const std::vector<float> v = binding::to_f32_vector(a[0]);
    // PyList_New leaves every slot empty until it is set. PyList_SET_ITEM steals the reference,
    // which is why each float is released into it.
    Ref list = binding::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(list.get(), i, binding::check(PyFloat_FromDouble(v[i])).release());
    return list;
}

Ref echo_shape(PyObject*, const Args<1>& a) {
    // Converts the argument with to_u64_vector and returns the text that support::display_list
    // makes of it.
    return binding::check(PyUnicode_FromString(support::display_list(binding::to_u64_vector(a[0])).c_str()));
}

Ref maybe_text(PyObject*, const Args<2>& a) {
    const std::uint64_t n = binding::to_u64(a[0]);
    const std::optional<std::string> t = binding::to_optional_str(a[1]);
    return binding::check(PyUnicode_FromString(support::format("{}:{}", n, t ? *t : "<none>").c_str()));
}

Ref fault(PyObject*, const Args<0>&) { support::raise_fault("test invariant broken"); }
// throw_std throws a standard exception and throw_unknown throws a bare int, so each kind reaches
// the entry boundary.
Ref throw_std(PyObject*, const Args<0>&) { throw std::runtime_error("stray standard exception"); }
Ref throw_unknown(PyObject*, const Args<0>&) { throw 7; }

// Whether the lock is really released inside, and a fault raised there still
// arrives as the internal-fault exception with the lock retaken.
Ref unlocked(PyObject*, const Args<1>& a) {
    // PyObject_IsTrue returns -1 on error, and only a result of exactly 1 selects the failing
    // path.
    const bool fail = PyObject_IsTrue(a[0].object) == 1;
    const bool held = binding::without_gil([&] {
        if (fail) support::raise_fault("fault without the lock");
        // PyGILState_Check gives 0 when this thread does not hold the lock, so a True result from
        // unlocked means the lock was held inside.
        return PyGILState_Check() != 0;
    });
    return Ref::borrow(held ? Py_True : Py_False);
}

// Two callers meet inside the unlocked region, each waiting there up to
// `seconds` for the other: they meet only if the waiting one lets the other in.
class Meeting {
public:
    // The first caller marks itself as waiting and sleeps. The second sees the mark, clears it,
    // bumps generation_ and wakes the first. The waiter's predicate compares against the
    // generation it saw on entry, so a spurious wakeup does not count as a meeting.
    bool join(float seconds) {
        std::unique_lock lock(mutex_);
        if (waiting_) {
            waiting_ = false;
            ++generation_;
            met_.notify_all();
            return true;
        }
        waiting_ = true;
        const std::uint64_t mine = generation_;
        // When the time runs out, wait_for with a predicate returns that predicate's value. A
        // partner who arrives at the last moment still makes this true.
        if (met_.wait_for(lock, std::chrono::duration<float>(seconds), [&] { return generation_ != mine; }))
            return true;
        // A caller that timed out clears its own mark, so a later caller does not take it for a
        // waiting partner.
        waiting_ = false;
        return false;
    }

private:
    std::mutex mutex_;
    std::condition_variable met_;
    bool waiting_ = false;
    // Counts completed meetings. Only its change matters to a waiter, not its value.
    std::uint64_t generation_ = 0;
};

Ref meet_unlocked(PyObject*, const Args<1>& a) {
    // Never destroyed: daemon threads may still wait in it, or signal it,
    // while the process exits.
    static Meeting& meeting = *new Meeting;
    // Converted while the lock is still held, because reading the argument touches a Python
    // object.
    const float seconds = binding::to_f32(a[0]);
    // join runs with the lock released. If the lock stayed held, the sleeping caller would keep it
    // and a second caller could never enter to meet it.
    const bool met = binding::without_gil([&] { return meeting.join(seconds); });
    return Ref::borrow(met ? Py_True : Py_False);
}

// Registers into `module` the names of `order`, a text of names between blanks.
Ref register_into(PyObject*, const Args<2>& a) {
    const std::optional<std::string> text = binding::to_optional_str(a[1]);
    // A None text becomes an empty string and registers nothing. Text splits on whitespace, so
    // "Point echo_u64" yields two names.
    std::istringstream words(text.value_or(""));
    const std::vector<std::string> names{std::istream_iterator<std::string>(words), {}};
    // The views point into names, which stays alive until register_all returns.
    const std::vector<std::string_view> order(names.begin(), names.end());
    binding::register_all(a[0].object, order);
    return Ref::borrow(Py_None);
}

constexpr binding::Entry functions[] = {
    binding::function<"echo_u64(value)", echo_u64>(),
    binding::function<"echo_u32(value)", echo_u32>(),
    binding::function<"echo_f32(value)", echo_f32, "Round to 32 bits.">(),
    binding::function<"echo_floats(data)", echo_floats>(),
    binding::function<"echo_shape(shape)", echo_shape>(),
    binding::function<"maybe_text(n, text=None)", maybe_text>(),
    binding::function<"fault()", fault>(),
    binding::function<"throw_std()", throw_std>(),
    binding::function<"throw_unknown()", throw_unknown>(),
    binding::function<"unlocked(fail)", unlocked>(),
    binding::function<"meet_unlocked(seconds)", meet_unlocked>(),
    binding::function<"register_into(module, order)", register_into>(),
    binding::function<"make_sealed(value)", make_sealed>(),
    binding::function<"make_doomed()", make_doomed>(),
};
// Built during static initialization and handed to the binding layer with the table.
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace bindtest
