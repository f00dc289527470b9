#pragma once

// Whether a text as drawn can be read: the contrast between it and what lies behind it, taken
// from the pixels (style sheets decide the colours, so the palette says nothing).

#include <QColor>
#include <QHash>
#include <QImage>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace readable {

inline double fun_Luminance(QRgb u_Pixel) {
    const auto fun_Channel = [](int i_Value) {
        const double d = i_Value / 255.0;
        return d <= 0.03928 ? d / 12.92 : std::pow((d + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * fun_Channel(qRed(u_Pixel)) + 0.7152 * fun_Channel(qGreen(u_Pixel)) +
           0.0722 * fun_Channel(qBlue(u_Pixel));
}

inline double fun_Contrast(QRgb a, QRgb b) {
    const double d_A = fun_Luminance(a);
    const double d_B = fun_Luminance(b);
    return (std::max(d_A, d_B) + 0.05) / (std::min(d_A, d_B) + 0.05);
}

// The contrast (1 to 21) of the text in the middle of u_Part (the middle half of its width and
// height, clear of borders) as u_Window draws it: its most frequent colour there is the
// background, the colour farthest from that the text.
inline double fun_TextContrast(QWidget* u_Window, QWidget* u_Part) {
    const QImage u_Image = u_Window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal d_Ratio = u_Image.devicePixelRatio();
    const QRect u_Place(u_Part->mapTo(u_Window, QPoint(0, 0)) * d_Ratio, u_Part->size() * d_Ratio);
    const QRect u_Middle = u_Place.adjusted(u_Place.width() / 4, u_Place.height() / 4, -u_Place.width() / 4,
                                            -u_Place.height() / 4);
    QHash<QRgb, int> a_Counts;
    for (int y = u_Middle.top(); y <= u_Middle.bottom(); ++y)
        for (int x = u_Middle.left(); x <= u_Middle.right(); ++x) ++a_Counts[u_Image.pixel(x, y)];
    QRgb u_Background = 0;
    int i_Most = -1;
    for (auto it = a_Counts.cbegin(); it != a_Counts.cend(); ++it) {
        if (it.value() > i_Most) {
            i_Most = it.value();
            u_Background = it.key();
        }
    }
    double d_Best = 1.0;
    for (auto it = a_Counts.cbegin(); it != a_Counts.cend(); ++it)
        d_Best = std::max(d_Best, fun_Contrast(it.key(), u_Background));
    return d_Best;
}

}  // namespace readable
