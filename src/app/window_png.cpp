// Window read-back through a texture, PNG encoding through the window library's image.
#include "app/window_png.h"

#include <SFML/Graphics.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/stop.h"

namespace sorvane {

void save_window_png(sf::RenderWindow& window, const std::string& path) {
  const sf::Vector2u size = window.getSize();
  sf::Texture texture;
  if (!texture.create(size.x, size.y)) {
    stop("save screenshot " + path + ": the window's picture could not be read");
  }
  texture.update(window);
  const sf::Image image = texture.copyToImage();
  // The image writer reports only success; a file we cannot create is the usual cause, so
  // that reason is looked up before it runs.
  if (std::FILE* probe = std::fopen(path.c_str(), "ab")) {
    std::fclose(probe);
  } else {
    stop("save screenshot " + path + ": " + std::strerror(errno));
  }
  if (!image.saveToFile(path)) stop("save screenshot " + path + ": the PNG could not be written");
}

}  // namespace sorvane
