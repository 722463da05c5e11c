#version 130
// Particle discs: each disc arrives as one point at its centre, and `normal` carries
// (radius, outline width, outline alpha, render detail) in view units. The point reaches
// a sixteenth of a pixel beyond where the outline's soft edge ends (half its width, 0.75
// at High detail), so the fragment stage sees every pixel the disc covers and no more:
// the pixels shaded are most of the rasteriser's work. One point per disc keeps its
// set-up and the vertex work to a quarter of a quad's. The outputs are flat: a point's
// outputs are the same at every pixel anyway, and a flat input is read as it is where a
// smooth one costs a software rasteriser an interpolation per pixel.
in vec3 position;
in vec4 color0;
in vec4 normal;

uniform mat4 Model;
uniform mat4 Projection;
uniform vec4 Viewport;        // window pixels: left, bottom, width, height
uniform float PixelsPerUnit;  // window pixels per view unit

flat out vec4 tint;
flat out vec4 params;
flat out vec2 centre;         // the disc's centre in window pixels

void main() {
    params = normal;
    tint = color0 / 255.0;
    gl_Position = Projection * Model * vec4(position, 1.0);
    centre = Viewport.xy + (gl_Position.xy * 0.5 + 0.5) * Viewport.zw;
    float edge = normal.w > 1.5 ? 0.75 : 0.5;
    gl_PointSize = 2.0 * (normal.x + normal.y + edge + 0.0625) * PixelsPerUnit;
}
