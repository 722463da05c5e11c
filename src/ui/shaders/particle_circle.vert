#version 100
// Particle discs: each disc arrives as four vertices at its centre; the texture
// coordinate names the quad corner and `normal` carries (radius, outline width,
// outline alpha, render detail). The corner is pushed out in pixels to one pixel
// beyond the outline, so the fragment stage sees the whole antialiased edge.
attribute vec3 position;
attribute vec2 texcoord;
attribute vec4 color0;
attribute vec4 normal;

uniform mat4 Model;
uniform mat4 Projection;

varying highp vec2 local;
varying lowp vec4 tint;
varying highp vec4 params;

void main() {
    params = normal;
    local = texcoord * (normal.x + normal.y + 1.0);
    tint = color0 / 255.0;
    gl_Position = Projection * Model * vec4(position.xy + local, position.z, 1.0);
}
