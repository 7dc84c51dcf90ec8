#version 450
// X-ray look of a mesh: the more a surface faces away from the viewer, the brighter it is, so
// that silhouettes stand out and overlapping surfaces add up.
uniform vec4 u_color;
uniform float u_falloff;

in vec3 v_normal;
layout(location = 0) out vec4 outColor;

void main()
{
	float facing = abs(normalize(v_normal).z);
	float intensity = pow(1.0 - facing, max(u_falloff, 0.01));
	outColor = vec4(u_color.rgb * intensity, u_color.a * intensity);
}
