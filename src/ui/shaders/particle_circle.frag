#version 130
// Coverage of the disc and of its outline ring at this pixel's distance from the
// centre; the two are composed over each other so one point draws both. Detail 0
// gives hard edges, detail 2 a wider soft edge. The distance is taken from the
// pixel's own window position rather than the point's texture coordinate, whose
// rounding would move the edges by a fraction of a pixel.
uniform float PixelsPerUnit;

flat in vec4 tint;
flat in vec4 params;
flat in vec2 centre;

void main() {
    vec2 local = (gl_FragCoord.xy - centre) / PixelsPerUnit;
    float d = length(local);
    float r = params.x;
    float ow = params.y;
    float oa = params.z;
    float detail = params.w;

    float edge = detail > 1.5 ? 0.75 : 0.5;
    float fill = 1.0 - smoothstep(r - edge, r + edge, d);
    float outer = 1.0 - smoothstep(r + ow - edge, r + ow + edge, d);
    if (detail < 0.5) {
        fill = d < r ? 1.0 : 0.0;
        outer = d < r + ow ? 1.0 : 0.0;
    }

    float fill_alpha = fill * tint.a;
    float outline_alpha = max(outer - fill, 0.0) * oa;
    float alpha = fill_alpha + outline_alpha;
    if (alpha <= 0.0) {
        discard;
    }
    vec3 rgb = (tint.rgb * fill_alpha + vec3(0.68, 0.71, 0.76) * outline_alpha) / alpha;
    gl_FragColor = vec4(rgb, alpha);
}
