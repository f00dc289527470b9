// quorvel_render_image <source.svg> <output.png|.ico> <width> <height>
// Draws an SVG into a transparent raster image of the given size, keeping its aspect ratio.

#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication u_App(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <source.svg> <output> <width> <height>\n", argv[0]);
        // Wrong usage answers 2, while a failed read or write answers 1, so a calling script can
        // tell them apart.
        return 2;
    }
    QSvgRenderer u_Renderer(QString::fromLocal8Bit(argv[1]));
    if (!u_Renderer.isValid()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const int i_Width = QString::fromLatin1(argv[3]).toInt();
    const int i_Height = QString::fromLatin1(argv[4]).toInt();
    QImage u_Image(i_Width, i_Height, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels. Without this fill, the parts the drawing leaves
    // uncovered would show leftovers.
    u_Image.fill(Qt::transparent);
    {
        // The block ends the painter before the image is written, so that painting on it has
        // finished.
        QPainter u_Painter(&u_Image);
        u_Painter.setRenderHint(QPainter::Antialiasing);
        u_Renderer.setAspectRatioMode(Qt::KeepAspectRatio);
        u_Renderer.render(&u_Painter, QRectF(0, 0, i_Width, i_Height));
    }
    // No format is named, so the writer takes it from the output file's suffix.
    QImageWriter u_Writer(QString::fromLocal8Bit(argv[2]));
    if (!u_Writer.write(u_Image)) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[2], qPrintable(u_Writer.errorString()));
        return 1;
    }
    return 0;
}
