/*
 * Draws two series over a sliding window of time, each against its own vertical axis. add_point()
 * stores points and trims old ones; redraw() rebuilds both series from the stored points, with the
 * newest as time zero, and rescales the axes. While the chart is hidden points are only stored,
 * and showEvent() draws them when it appears.
 */
#include "window/journal/rate_chart.h"

#include <QChart>
#include <QLineSeries>
#include <QList>
#include <QPointF>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

namespace tarvex {

namespace {

// A round top for an axis holding values up to `max` (at least 1).
double axis_top(double max) {
    // Written as a negation so that NaN ends here too, as does 0, whose logarithm has no finite
    // value.
    if (!(max > 1))
        return 1;
    const double step = std::pow(10.0, std::floor(std::log10(max)));
    // For 230 the step is 100: 100 and 200 are too small, so the top is 500.
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (max <= m * step)
            return m * step;
    // Reached only if rounding in the logarithm made the step too small.
    return 10 * step;
}

} // namespace

RateChart::RateChart(QWidget* parent) : QChartView(parent) {
    setObjectName(QStringLiteral("ChartJournalRates"));
    setAccessibleName(QStringLiteral("Reads per second chart"));
    setAccessibleDescription(
        QStringLiteral("Reads per second and distinct tags over the last 60 seconds"));
    setRenderHint(QPainter::Antialiasing, false);

    auto* chart = new QChart;
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->legend()->setAlignment(Qt::AlignTop);
    chart->setBackgroundRoundness(0);
    chart->setAnimationOptions(QChart::NoAnimation);

    reads_ = new QLineSeries(chart);
    reads_->setName(QStringLiteral("Reads/s"));
    tags_ = new QLineSeries(chart);
    tags_->setName(QStringLiteral("Distinct tags"));
    chart->addSeries(reads_);
    chart->addSeries(tags_);

    auto* time_axis = new QValueAxis(chart);
    time_axis->setRange(-static_cast<double>(kSpanMs) / 1000, 0);
    // Seven ticks over 60 seconds put one at every 10.
    time_axis->setTickCount(7);
    time_axis->setLabelFormat(QStringLiteral("%d s"));
    reads_axis_ = new QValueAxis(chart);
    reads_axis_->setLabelFormat(QStringLiteral("%g"));

    tags_axis_ = new QValueAxis(chart);
    tags_axis_->setLabelFormat(QStringLiteral("%g"));

    chart->addAxis(time_axis, Qt::AlignBottom);
    chart->addAxis(reads_axis_, Qt::AlignLeft);
    chart->addAxis(tags_axis_, Qt::AlignRight);
    // An axis can be attached only once the series and the axis both belong to the chart, hence
    // after addSeries() and addAxis().
    reads_->attachAxis(time_axis);
    reads_->attachAxis(reads_axis_);
    tags_->attachAxis(time_axis);
    tags_->attachAxis(tags_axis_);
    reads_axis_->setRange(0, 1);
    tags_axis_->setRange(0, 1);
    setChart(chart);
}

void RateChart::add_point(int64_t ms, double reads_per_s, std::size_t distinct) {
    if (!points_.empty() && ms < points_.back().ms)
        ms = points_.back().ms; // a steady clock; never back
    points_.push_back({ms, reads_per_s, static_cast<double>(distinct)});
    // A point exactly kSpanMs old stays. The point just added is never dropped, so the deque is
    // not empty afterwards.
    while (!points_.empty() && points_.front().ms < ms - kSpanMs)
        points_.pop_front();
    if (isVisible())
        redraw();
}

void RateChart::showEvent(QShowEvent* event) {
    redraw();
    QChartView::showEvent(event);
}

void RateChart::redraw() {
    // Leaves the series as they are, which is why clear_points() empties them and resets the axes
    // itself.
    if (points_.empty())
        return;
    const int64_t ms = points_.back().ms;
    QList<QPointF> reads;
    QList<QPointF> tags;
    reads.reserve(static_cast<qsizetype>(points_.size()));
    tags.reserve(static_cast<qsizetype>(points_.size()));
    double max_reads = 0;
    double max_tags = 0;
    for (const Point& p : points_) {
        // Seconds before the newest point, so 0 or less: a point 1500 ms older lands at -1.5. Each
        // new point shifts all the others, so the series are replaced whole.
        const double x = static_cast<double>(p.ms - ms) / 1000;
        reads.append({x, p.reads_per_s});
        tags.append({x, p.distinct});
        max_reads = std::max(max_reads, p.reads_per_s);
        max_tags = std::max(max_tags, p.distinct);
    }
    reads_->replace(reads);
    tags_->replace(tags);
    reads_axis_->setRange(0, axis_top(max_reads));
    tags_axis_->setRange(0, axis_top(max_tags));
}

void RateChart::clear_points() {
    points_.clear();
    reads_->clear();
    tags_->clear();
    reads_axis_->setRange(0, 1);
    tags_axis_->setRange(0, 1);
}

} // namespace tarvex
