// The text box's panel drawn once per look.
#include "app/cached_panel_style.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionFrame>

CachedPanelStyle* CachedPanelStyle::ofApplicationStyle(QObject* owner)
{
    QStyle* base = QStyleFactory::create(QApplication::style()->name());
    if (!base)
        return nullptr;
    // The proxy owns its base; the owner, the proxy.
    auto* style = new CachedPanelStyle(base);
    style->setParent(owner);
    return style;
}

void CachedPanelStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                     const QWidget* widget) const
{
    // Drawing the panel's rounded, smoothed frame cost more than the rest of the box; it is the
    // same picture until the box's size, state or colours change.
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    if (element != PE_PanelLineEdit || !frame || !painter->device()) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const Key key{frame->rect.size(),
                  frame->state,
                  frame->palette.cacheKey(),
                  painter->device()->devicePixelRatioF(),
                  frame->direction,
                  frame->lineWidth,
                  frame->midLineWidth,
                  static_cast<int>(frame->features),
                  static_cast<int>(frame->frameShape)};
    if (key != key_) {
        QPixmap panel(key.size * key.pixelRatio);
        panel.setDevicePixelRatio(key.pixelRatio);
        panel.fill(Qt::transparent);
        QStyleOptionFrame atOrigin(*frame);
        atOrigin.rect = QRect(QPoint(0, 0), key.size);
        QPainter onPanel(&panel);
        QProxyStyle::drawPrimitive(element, &atOrigin, &onPanel, widget);
        onPanel.end();
        panel_ = panel;
        key_ = key;
    }
    painter->drawPixmap(frame->rect.topLeft(), panel_);
}
