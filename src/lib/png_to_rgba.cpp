// Build-time tool: decodes an image into 8-bit RGBA, row by row, and writes a C++ source
// defining SYMBOL (the bytes), SYMBOL_size, SYMBOL_width and SYMBOL_height.
//   zarvo_png_to_rgba INPUT OUTPUT SYMBOL
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT SYMBOL\n", argv[0]);
    return 2;
  }
  const std::string symbol = argv[3];
  GError* error = nullptr;
  GdkPixbuf* decoded = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!decoded) {
    std::fprintf(stderr, "cannot decode %s: %s\n", argv[1], error->message);
    return 1;
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(rgba);
  const int height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);

  std::ofstream out(argv[2], std::ios::binary);
  out << "// Generated from " << argv[1] << "; do not edit.\n"
      << "extern const unsigned char " << symbol << "[];\n"
      << "extern const unsigned long " << symbol << "_size;\n"
      << "extern const int " << symbol << "_width, " << symbol << "_height;\n"
      << "const unsigned char " << symbol << "[] = {";
  for (int y = 0; y < height; ++y) {
    out << "\n ";
    for (int x = 0; x < width * 4; ++x)
      out << ' ' << static_cast<unsigned>(px[y * stride + x]) << ',';
  }
  out << "\n};\nconst unsigned long " << symbol << "_size = " << width * height * 4 << ";\n"
      << "const int " << symbol << "_width = " << width << ";\n"
      << "const int " << symbol << "_height = " << height << ";\n";
  g_object_unref(rgba);
  g_object_unref(decoded);
  return out ? 0 : 1;
}
