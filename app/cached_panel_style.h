// A style that draws a text box's panel once and then copies it, for a box painted many times a second.
#pragma once

#include <QPixmap>
#include <QProxyStyle>

#include <optional>

class CachedPanelStyle final : public QProxyStyle {
public:
    // Over a style of the application's own kind, owned by `owner`; nothing where no such style can
    // be made (the box then keeps the application's style).
    static CachedPanelStyle* ofApplicationStyle(QObject* owner);

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

private:
    using QProxyStyle::QProxyStyle;

    // Everything the panel is drawn from.
    struct Key {
        QSize size;
        QStyle::State state;
        qint64 palette = 0;
        qreal pixelRatio = 0;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        int lineWidth = 0;
        int midLineWidth = 0;
        int features = 0;
        int frameShape = 0;
        bool operator==(const Key&) const = default;
    };

    mutable std::optional<Key> key_;
    mutable QPixmap panel_;
};
