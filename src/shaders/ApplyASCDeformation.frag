#version 450
// Dense displacement field of a control-point map. Each control point i (Input0: position, its
// group index in w) carries a displacement (Input1) and the affine matrix of its group; a texel at
// world position p receives F(p) - p. Within one structure (Input2: the structure of each group)
// F is the inverse-distance-weighted mean of the group maps applied to p + d_i; the structures'
// maps are blended by how near p lies to each structure's bounding planes (Input3: per
// structure, the largest n.c of its points along each of 13 directions, then along their
// opposites): the nearest structure's map holds, one kStructureReach times as far away counts no
// more. The weight tables and the order of the sums are those of the CPU evaluation, so that both
// agree to rounding.
#ifndef NUM_STRUCTURES
#define NUM_STRUCTURES 1
#endif

layout(std430) readonly buffer Input0 { vec4 controlPoints[]; };
layout(std430) readonly buffer Input1 { vec4 displacements[]; };
layout(std430) readonly buffer Input2 { int groupStructures[]; };
layout(std430) readonly buffer Input3 { float structureBounds[]; };

uniform int u_bufferSize;
uniform int u_structureCount;
uniform mat4 u_textureToWorldMatrix;
uniform mat4 u_matrices[NUM_STRUCTURES];

in vec3 v_texCoord;
layout(location = 0) out vec4 outDisplacement;

const float kStructureReach = 2.5;
const float kStructureSlack = 0.5;
const float kA = 0.70710678118654752;
const float kB = 0.57735026918962576;
const vec3 kDirections[13] = vec3[13](vec3(1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0), vec3(0.0, 0.0, 1.0), vec3(kA, kA, 0.0), vec3(kA, -kA, 0.0),
	vec3(kA, 0.0, kA), vec3(kA, 0.0, -kA), vec3(0.0, kA, kA), vec3(0.0, kA, -kA), vec3(kB, kB, kB), vec3(kB, kB, -kB), vec3(kB, -kB, kB), vec3(kB, -kB, -kB));

float controlPointWeight(float distance)
{
	if (distance < 1e-4)
		return 10000001346306048.0;
	if (distance > 1000.0)
		return 1e-12;
	return 1.0 / (((distance * distance) * distance) * distance);
}

float along(vec3 n, vec3 p)
{
	return (n.x * p.x + n.y * p.y) + n.z * p.z;
}

float distanceToStructure(int s, vec3 p)
{
	float outside = 0.0;
	for (int j = 0; j < 13; ++j)
	{
		float v = along(kDirections[j], p);
		outside = max(outside, v - structureBounds[26 * s + j]);
		outside = max(outside, -v - structureBounds[26 * s + 13 + j]);
	}
	return outside;
}

float structureWeight(float distance, float nearest)
{
	float ratio = (distance + kStructureSlack) / (nearest + kStructureSlack);
	float t = clamp((ratio - 1.0) / (kStructureReach - 1.0), 0.0, 1.0);
	return 1.0 - t * t * (3.0 - 2.0 * t);
}

void main()
{
	vec3 p = (u_textureToWorldMatrix * vec4(v_texCoord, 1.0)).xyz;
	if (u_structureCount <= 1)
	{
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
		return;
	}
	vec3 sums[NUM_STRUCTURES];
	float weights[NUM_STRUCTURES];
	for (int s = 0; s < u_structureCount; ++s)
	{
		sums[s] = vec3(0.0);
		weights[s] = 0.0;
	}
	for (int i = 0; i < u_bufferSize; ++i)
	{
		vec4 c = controlPoints[i];
		int g = int(round(c.w));
		if (g < 0 || g >= NUM_STRUCTURES)
			continue;
		int s = groupStructures[g];
		vec3 delta = c.xyz - p;
		float w = controlPointWeight(sqrt((delta.z * delta.z + delta.y * delta.y) + delta.x * delta.x));
		sums[s] += w * (u_matrices[g] * vec4(p + displacements[i].xyz, 1.0)).xyz;
		weights[s] += w;
	}
	float nearest = 3.0e38;
	for (int s = 0; s < u_structureCount; ++s)
		if (weights[s] > 0.0)
			nearest = min(nearest, distanceToStructure(s, p));
	vec3 sum = vec3(0.0);
	float weightSum = 0.0;
	for (int s = 0; s < u_structureCount; ++s)
	{
		if (!(weights[s] > 0.0))
			continue;
		float w = structureWeight(distanceToStructure(s, p), nearest);
		if (w > 0.0)
		{
			sum += w * (sums[s] / weights[s]);
			weightSum += w;
		}
	}
	outDisplacement = vec4(sum / weightSum - p, 0.0);
}
