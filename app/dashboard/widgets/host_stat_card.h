// The dashboard's host stat card: a figure of the host with its symbol,
// caption, sparkline of the sampler's recent history and linear gauge.
#pragma once

#include <QLabel>
#include <QWidget>

#include "app/viewkit/card_blocks.h"
#include "app/viewkit/widgets/card_views.h"

namespace corvane::app {

class SparklineView;

class HostStatCard : public DashboardCard {
public:
    explicit HostStatCard(QWidget* parent);
    void setContent(const HostStatCardContent& content);
    const HostStatCardContent& content() const { return content_; }
    QLabel* valueLabel() const { return value_; }

private:
    class Gauge;
    HostStatCardContent content_;
    QLabel* symbol_;
    QLabel* title_;
    QLabel* caption_;
    QLabel* value_;
    SparklineView* sparkline_;
    Gauge* gauge_;
};

}  // namespace corvane::app
