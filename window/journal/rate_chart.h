#pragma once
// The live chart of "Tags": reads per second and distinct tags over the
// last minute, one point per refresh, the newest at 0 on an axis of seconds
// ago. Fed only while the journal window is shown.

#include <QChartView>
#include <cstdint>
#include <deque>

class QLineSeries;
class QValueAxis;

namespace tarvex {

class RateChart : public QChartView {
    Q_OBJECT
public:
    // How far back the chart reaches.
    static constexpr int64_t kSpanMs = 60'000;

    explicit RateChart(QWidget* parent = nullptr);

    // Adds a point at `ms` (a steady clock's ms); points older than kSpanMs
    // before it go. The series are redrawn at once while the chart is
    // visible, else when it is shown.
    void add_point(int64_t ms, double reads_per_s, std::size_t distinct);
    // Forgets every point.
    void clear_points();

    QLineSeries* reads_series() const { return reads_; }
    QLineSeries* tags_series() const { return tags_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Puts the points into the series, the newest at 0.
    void redraw();

    struct Point {
        int64_t ms;
        double reads_per_s;
        double distinct;
    };
    std::deque<Point> points_;
    QLineSeries* reads_ = nullptr;
    QLineSeries* tags_ = nullptr;
    QValueAxis* reads_axis_ = nullptr;
    QValueAxis* tags_axis_ = nullptr;
};

} // namespace tarvex
