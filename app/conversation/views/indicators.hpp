// The activity indicators that many views show while something runs: `SpinnerArc` (a
// turning partial ring), `PulseDot` (a breathing dot or rounded shape) and
// `CorvantisSpinner` (two counter-turning arcs, a breathing core and three orbiting dots).
// They paint themselves from the geometry of spinner_geometry.hpp; one shared animation
// clock repaints only the indicators that are visible, and never lays anything out.
// Clicks pass through them.
//
//   auto* ring = new SpinnerArc(palette.color(Ink::accentInk), 1.6, 0.25, 1.1);
//   auto* emblem = new CorvantisSpinner(accent, warm, third);
//
// GUI thread only.
#pragma once

#include <QColor>
#include <QWidget>

#include <optional>
#include <utility>

namespace velinto::conversation::views {

// The shared clock: seconds since it started, and the indicators it repaints.
class IndicatorClock {
 public:
  static double now();
  // Indicators repainted on the last tick (tests check that hidden ones are skipped).
  static int lastTickRepaints();
  static bool running();
};

class Indicator : public QWidget {
 public:
  explicit Indicator(QWidget* parent = nullptr);
  ~Indicator() override;
  int paints() const { return paints_; }

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) final;
  virtual void paintAt(QPainter& p, double t) = 0;

 private:
  int paints_ = 0;
};

class SpinnerArc : public Indicator {
 public:
  SpinnerArc(QColor color, double lineWidth, double fraction, double period, QWidget* parent = nullptr);
  void set(QColor color, double lineWidth, double fraction, double period);
  QSize sizeHint() const override { return {14, 14}; }

 protected:
  void paintAt(QPainter& p, double t) override;

 private:
  QColor color_;
  double lineWidth_, fraction_, period_;
  double startedAt_;  // a new period restarts the turn
};

class PulseDot : public Indicator {
 public:
  PulseDot(QColor color, double size, std::optional<double> cornerRadius, std::pair<double, double> opacity,
           std::pair<double, double> scale, double period, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintAt(QPainter& p, double t) override;

 private:
  QColor color_;
  double size_;
  std::optional<double> cornerRadius_;
  std::pair<double, double> opacity_, scale_;
  double period_;
};

class CorvantisSpinner : public Indicator {
 public:
  CorvantisSpinner(QColor accent, QColor warm, QColor third, QWidget* parent = nullptr);
  void setColors(QColor accent, QColor warm, QColor third);
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintAt(QPainter& p, double t) override;

 private:
  QColor accent_, warm_, third_;
};

}  // namespace velinto::conversation::views
