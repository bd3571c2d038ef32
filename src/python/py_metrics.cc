// The metrics submodule: model code adds counters, gauges and histograms to
// the process's one registry (common/metrics.h), in the style of
// prometheus_client, and they are served at /metrics beside the runner's.
//
//   requests = metrics.Counter("my_model_requests_total", "Requests.", ["kind"])
//   requests.labels("text").inc()
//
// Threads and the GIL: every object here is used with the GIL held, which
// guards the Python-side state (the children cache, the registrations
// table). The prometheus-cpp families and children are thread-safe of their
// own, and are shared with the health server's thread, which scrapes them
// without the GIL. inc() and observe() are one atomic operation or a short
// lock and keep the GIL; registering and adding a child, which wait for a
// scrape in progress, and scrape() release it.
//
// Lifetime: the registry is never destroyed and nothing is removed from it,
// so the families and children that the objects point to outlive them.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/bindings.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/metrics.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

// What one name was registered with from Python. The registry keeps no
// label names or buckets, so a second registration of the name that
// disagrees is caught here: its series would not line up with the first's.
struct Registration {
  std::vector<std::string> label_names;
  std::vector<double> buckets;
};

// Guarded by the GIL; never destroyed (metrics may be made until exit).
std::map<std::string, Registration>& Registrations() {
  static auto* registrations = new std::map<std::string, Registration>();
  return *registrations;
}

void CheckSameRegistration(const std::string& name, const Registration& registration) {
  auto [it, inserted] = Registrations().try_emplace(name, registration);
  if (inserted) return;
  if (it->second.label_names != registration.label_names) {
    throw ValueError(fmt::format("Metric {} is already registered with label names ({})", name,
                                 fmt::join(it->second.label_names, ", ")));
  }
  if (it->second.buckets != registration.buckets) {
    throw ValueError(fmt::format("Metric {} is already registered with buckets ({})", name,
                                 fmt::join(it->second.buckets, ", ")));
  }
}

// A Counter's, Gauge's or Histogram's child for one set of label values.
template <typename T>
struct Child {
  T* metric;
};

void Increment(prometheus::Counter& counter, double amount) {
  // Not `amount < 0`: NaN would poison the counter for good.
  if (!(amount >= 0)) {
    throw ValueError(fmt::format("A counter only goes up: inc({}) is not allowed", amount));
  }
  counter.Increment(amount);
}

prometheus::Family<prometheus::Counter>& Register(prometheus::Counter*, const std::string& name,
                                                  const std::string& help) {
  return metrics::RegisterCounter(name, help);
}
prometheus::Family<prometheus::Gauge>& Register(prometheus::Gauge*, const std::string& name,
                                                const std::string& help) {
  return metrics::RegisterGauge(name, help);
}
prometheus::Family<prometheus::Histogram>& Register(prometheus::Histogram*, const std::string& name,
                                                    const std::string& help) {
  return metrics::RegisterHistogram(name, help);
}

prometheus::Counter& AddChild(prometheus::Family<prometheus::Counter>& family,
                              const prometheus::Labels& labels, const std::vector<double>&) {
  return family.Add(labels);
}
prometheus::Gauge& AddChild(prometheus::Family<prometheus::Gauge>& family,
                            const prometheus::Labels& labels, const std::vector<double>&) {
  return family.Add(labels);
}
prometheus::Histogram& AddChild(prometheus::Family<prometheus::Histogram>& family,
                                const prometheus::Labels& labels,
                                const std::vector<double>& buckets) {
  return family.Add(labels, buckets);
}

// A metric made from Python: its family, its label names and, for a
// histogram, its bucket bounds. Without label names it is its own child,
// created (at 0) with it; with them, labels() gives the children, each
// created on first use and cached so that the same values give the same
// object. Used with the GIL held.
template <typename T>
class Metric {
 public:
  Metric(const std::string& name, const std::string& documentation,
         std::vector<std::string> label_names, std::vector<double> buckets)
      : label_names_(std::move(label_names)), buckets_(std::move(buckets)) {
    metrics::CheckLabelNames(label_names_);
    {
      py::gil_scoped_release release;
      family_ = &Register(static_cast<T*>(nullptr), name, documentation);
    }
    CheckSameRegistration(name, Registration{label_names_, buckets_});
    if (label_names_.empty()) unlabelled_ = &Add({});
  }

  // The child for `values` (positional, in label name order) or `named`
  // (by label name); ValueError unless they name every label exactly once.
  py::object Labels(const py::args& values, const py::kwargs& named) {
    if (label_names_.empty()) throw ValueError("This metric has no label names");
    if (values.size() > 0 && named.size() > 0) {
      throw ValueError("Pass label values either by position or by name, not both");
    }
    std::vector<std::string> texts;
    if (named.size() > 0) {
      if (named.size() != label_names_.size()) throw WrongLabels();
      for (const std::string& label : label_names_) {
        if (!named.contains(label)) throw WrongLabels();
        texts.push_back(py::str(named[label.c_str()]).cast<std::string>());
      }
    } else {
      if (values.size() != label_names_.size()) throw WrongLabels();
      for (py::handle value : values) texts.push_back(py::str(value).cast<std::string>());
    }
    py::tuple key(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) key[i] = py::str(texts[i]);
    if (children_.contains(key)) return children_[key];
    prometheus::Labels labels;
    for (size_t i = 0; i < texts.size(); ++i) labels.emplace(label_names_[i], texts[i]);
    T& metric = Add(labels);
    // Another thread may have added the same child while Add() let the GIL
    // go; the first object made stays the one handed out.
    return children_.attr("setdefault")(key, py::cast(Child<T>{&metric}));
  }

  // The metric itself, for one without label names.
  T& Unlabelled() const {
    if (unlabelled_ == nullptr) {
      throw ValueError(fmt::format("This metric has label names ({}): use labels() first",
                                   fmt::join(label_names_, ", ")));
    }
    return *unlabelled_;
  }

 private:
  ValueError WrongLabels() const {
    return ValueError(
        fmt::format("Expected values for the labels ({})", fmt::join(label_names_, ", ")));
  }

  T& Add(const prometheus::Labels& labels) {
    py::gil_scoped_release release;
    return AddChild(*family_, labels, buckets_);
  }

  prometheus::Family<T>* family_ = nullptr;
  const std::vector<std::string> label_names_;
  const std::vector<double> buckets_;  // histograms only
  T* unlabelled_ = nullptr;
  py::dict children_;  // label value tuple -> Child<T> object
};

// A histogram's bounds as given, or the library's duration buckets. A last
// bound of +Inf (prometheus_client's habit) is dropped: the +Inf bucket is
// always there.
std::vector<double> HistogramBuckets(const std::optional<std::vector<double>>& given) {
  std::vector<double> buckets = given ? *given : metrics::DurationBuckets();
  if (!buckets.empty() && std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  metrics::CheckBuckets(buckets);
  return buckets;
}

const char kLabelsDoc[] =
    "labels(*values, **named): the child for these label values (str() of each), given by "
    "position or by name; the same values give the same child. ValueError unless every label "
    "gets exactly one value.";

}  // namespace

void BindMetrics(py::module_& m) {
  py::module_ sub = m.def_submodule(
      "metrics",
      "Prometheus metrics of model code, served with the runner's at GET /metrics of the health "
      "server. Counter, Gauge and Histogram register with the process's one registry; "
      "registering a name again with the same type, label names and buckets gives the same "
      "series; anything else raises ValueError.");

  using prometheus::Counter;
  using prometheus::Gauge;
  using prometheus::Histogram;

  py::class_<Child<Counter>>(sub, "CounterChild", "A counter for one set of label values.")
      .def(
          "inc", [](const Child<Counter>& c, double amount) { Increment(*c.metric, amount); },
          py::arg("amount") = 1.0, "Adds amount (>= 0, else ValueError).");
  py::class_<Child<Gauge>>(sub, "GaugeChild", "A gauge for one set of label values.")
      .def(
          "inc", [](const Child<Gauge>& g, double amount) { g.metric->Increment(amount); },
          py::arg("amount") = 1.0)
      .def(
          "dec", [](const Child<Gauge>& g, double amount) { g.metric->Decrement(amount); },
          py::arg("amount") = 1.0)
      .def(
          "set", [](const Child<Gauge>& g, double value) { g.metric->Set(value); },
          py::arg("value"));
  py::class_<Child<Histogram>>(sub, "HistogramChild", "A histogram for one set of label values.")
      .def(
          "observe", [](const Child<Histogram>& h, double value) { h.metric->Observe(value); },
          py::arg("value"));

  py::class_<Metric<Counter>>(sub, "Counter",
                              "Counter(name, documentation, labelnames=()): a value that only "
                              "goes up; by convention its name ends in _total.")
      .def(py::init([](const std::string& name, const std::string& documentation,
                       std::vector<std::string> labelnames) {
             return new Metric<Counter>(name, documentation, std::move(labelnames), {});
           }),
           py::arg("name"), py::arg("documentation"),
           py::arg("labelnames") = std::vector<std::string>())
      .def("labels", &Metric<Counter>::Labels, kLabelsDoc)
      .def(
          "inc", [](const Metric<Counter>& c, double amount) { Increment(c.Unlabelled(), amount); },
          py::arg("amount") = 1.0, "Adds amount (>= 0, else ValueError).");

  py::class_<Metric<Gauge>>(sub, "Gauge",
                            "Gauge(name, documentation, labelnames=()): a value that goes up "
                            "and down.")
      .def(py::init([](const std::string& name, const std::string& documentation,
                       std::vector<std::string> labelnames) {
             return new Metric<Gauge>(name, documentation, std::move(labelnames), {});
           }),
           py::arg("name"), py::arg("documentation"),
           py::arg("labelnames") = std::vector<std::string>())
      .def("labels", &Metric<Gauge>::Labels, kLabelsDoc)
      .def(
          "inc", [](const Metric<Gauge>& g, double amount) { g.Unlabelled().Increment(amount); },
          py::arg("amount") = 1.0)
      .def(
          "dec", [](const Metric<Gauge>& g, double amount) { g.Unlabelled().Decrement(amount); },
          py::arg("amount") = 1.0)
      .def(
          "set", [](const Metric<Gauge>& g, double value) { g.Unlabelled().Set(value); },
          py::arg("value"));

  py::class_<Metric<Histogram>>(
      sub, "Histogram",
      "Histogram(name, documentation, labelnames=(), buckets=None): observations counted into "
      "buckets of the given upper bounds (strictly increasing; None: duration_buckets()).")
      .def(py::init([](const std::string& name, const std::string& documentation,
                       std::vector<std::string> labelnames,
                       const std::optional<std::vector<double>>& buckets) {
             for (const std::string& label : labelnames) {
               // The bucket bound's label: a histogram's own.
               if (label == "le") throw ValueError("A histogram cannot have a label named 'le'");
             }
             return new Metric<Histogram>(name, documentation, std::move(labelnames),
                                          HistogramBuckets(buckets));
           }),
           py::arg("name"), py::arg("documentation"),
           py::arg("labelnames") = std::vector<std::string>(), py::arg("buckets") = py::none())
      .def("labels", &Metric<Histogram>::Labels, kLabelsDoc)
      .def(
          "observe",
          [](const Metric<Histogram>& h, double value) { h.Unlabelled().Observe(value); },
          py::arg("value"));

  sub.def("scrape", &metrics::Scrape, py::call_guard<py::gil_scoped_release>(),
          "Every metric of the process in the Prometheus text format, as GET /metrics serves it.");
  sub.attr("CONTENT_TYPE") = std::string(metrics::kContentType);
  sub.def("duration_buckets", &metrics::DurationBuckets,
          "The bucket bounds (seconds) of the library's duration histograms.");
  sub.def("set_duration_buckets", &metrics::SetDurationBuckets, py::arg("buckets"),
          "Replaces duration_buckets(); the library's histograms take them when the first runner "
          "is made, so call it before. ValueError unless strictly increasing.");
  sub.def("enabled", &metrics::Enabled, "Whether the library records its own metrics.");
  sub.def("set_enabled", &metrics::SetEnabled, py::arg("on"),
          "Switches the library's own recording on or off; model code's metrics always record.");
}

}  // namespace tessaro_protocol::python
