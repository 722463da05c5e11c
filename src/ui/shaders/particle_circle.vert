#version 120
// Particle discs: each disc arrives as one point at its centre, and `normal` carries
// (radius, outline width, outline alpha, render detail) in view units. The point is
// sized to one pixel beyond the outline, so the fragment stage sees the whole
// antialiased edge; one point per disc keeps the rasteriser's set-up and the vertex
// work to a quarter of a quad's.
attribute vec3 position;
attribute vec4 color0;
attribute vec4 normal;

uniform mat4 Model;
uniform mat4 Projection;
uniform vec4 Viewport;        // window pixels: left, bottom, width, height
uniform float PixelsPerUnit;  // window pixels per view unit

varying vec4 tint;
varying vec4 params;
varying vec2 centre;          // the disc's centre in window pixels

void main() {
    params = normal;
    tint = color0 / 255.0;
    gl_Position = Projection * Model * vec4(position, 1.0);
    centre = Viewport.xy + (gl_Position.xy * 0.5 + 0.5) * Viewport.zw;
    gl_PointSize = 2.0 * (normal.x + normal.y + 1.0) * PixelsPerUnit;
}
