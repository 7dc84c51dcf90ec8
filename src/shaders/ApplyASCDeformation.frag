#version 450
// Dense displacement field of a control-point map. Each control point i (Input0: position, its
// group index in w) carries a displacement (Input1) and the affine matrix of its group; a texel at
// world position p receives F(p) - p, F(p) being the inverse-distance-weighted mean of the group
// maps applied to p + d_i. The weight table and the order of the sums are those of the CPU
// evaluation, so that both agree to rounding.
#ifndef NUM_STRUCTURES
#define NUM_STRUCTURES 1
#endif

layout(std430) readonly buffer Input0 { vec4 controlPoints[]; };
layout(std430) readonly buffer Input1 { vec4 displacements[]; };

uniform int u_bufferSize;
uniform mat4 u_textureToWorldMatrix;
uniform mat4 u_matrices[NUM_STRUCTURES];

in vec3 v_texCoord;
layout(location = 0) out vec4 outDisplacement;

float controlPointWeight(float distance)
{
	if (distance < 1e-4)
		return 10000001346306048.0;
	if (distance > 1000.0)
		return 1e-12;
	return 1.0 / (((distance * distance) * distance) * distance);
}

void main()
{
	vec3 p = (u_textureToWorldMatrix * vec4(v_texCoord, 1.0)).xyz;
	vec3 sum = vec3(0.0);
	float weightSum = 0.0;
	for (int i = 0; i < u_bufferSize; ++i)
	{
		vec4 c = controlPoints[i];
		vec3 delta = c.xyz - p;
		float w = controlPointWeight(sqrt((delta.z * delta.z + delta.y * delta.y) + delta.x * delta.x));
		sum += w * (u_matrices[int(round(c.w))] * vec4(p + displacements[i].xyz, 1.0)).xyz;
		weightSum += w;
	}
	outDisplacement = vec4(sum / weightSum - p, 0.0);
}
