// The drawing of a port group: the bridge's box and orange backbone in the
// middle, one row per VM port (left) and uplink (right), each row 688 × 76
// (card 250, connector 46, bridge 96, connector 46, card 250) with 10 between
// rows. One painted widget; every frame, line and glyph keeps its size while
// the text follows the text scale.
#pragma once

#include <vector>

#include <QWidget>

#include "app/networks/network_views_model.h"

namespace corvane::app {

inline constexpr int kTopologyCardWidth = 250;
inline constexpr int kTopologyConnectorWidth = 46;
inline constexpr int kTopologyBridgeWidth = 96;
inline constexpr int kTopologyRowWidth = 2 * kTopologyCardWidth + 2 * kTopologyConnectorWidth + kTopologyBridgeWidth;
inline constexpr int kTopologyRowHeight = 76;
inline constexpr int kTopologyRowGap = 10;
inline constexpr int kRJ45Width = 18;
inline constexpr int kRJ45Height = 15;

class PortGroupTopologyView : public QWidget {
public:
    explicit PortGroupTopologyView(QWidget* parent = nullptr);
    void setRecords(std::vector<TopologyVMPort> ports, std::vector<TopologyUplink> uplinks);
    int rowCount() const { return topologyRowCount(ports_.size(), uplinks_.size()); }
    // Where row `index` sits (its 688-wide content, centred).
    QRect rowRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void paintVMCard(QPainter& painter, const QRect& card, const TopologyVMPort& port) const;
    void paintUplinkCard(QPainter& painter, const QRect& card, const TopologyUplink& uplink) const;
    void paintPort(QPainter& painter, const QRect& frame, const QColor& colour) const;
    // The addresses of the cards, as selectable labels where the drawing
    // leaves their lines; reused, hidden when there are fewer.
    void placeSelectableLines();

    std::vector<TopologyVMPort> ports_;
    std::vector<TopologyUplink> uplinks_;
    std::vector<class QLabel*> selectableLines_;
};

}  // namespace corvane::app
