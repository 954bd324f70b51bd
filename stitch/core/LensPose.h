// Placement of one lens in the panorama and the sphere functions beside it.
//
// A direction is (longitude phi, polar angle theta) in radians: theta from the
// +z axis (0 up, pi down), phi from +x toward +y; its unit vector is
// (sin theta cos phi, sin theta sin phi, cos theta).
#pragma once

struct TrigTableRef;
class TrigTables;
class LensProjection;

// Aim of a lens axis and its roll, with exact library sines and cosines.
struct LensOrientation {
  const TrigTables* tables = nullptr;
  double yaw = 0;   // longitude of the axis
  double polar = 0; // polar angle of the axis
  double roll = 0;  // rotation about the axis
  double sinYaw = 0, cosYaw = 1;
  double sinPolar = 0, cosPolar = 1;
  double sinRoll = 0, cosRoll = 1;

  LensOrientation() = default;
  LensOrientation(double yaw, double polar, double roll);
};

class LensPose {
public:
  // projection: not owned; position: lens centre relative to the camera
  // centre; range: longitude min, polar min, longitude max, polar max.
  LensPose(LensProjection* projection, const double position[3], const LensOrientation& orientation,
           const double range[4]);
  LensPose(LensProjection* projection, const double position[3], double yaw, double polar, double roll,
           const double range[4]);

  // Rotates a direction, given by the sines and cosines of phi and theta,
  // into the lens frame: (u, v) across the image and z along the axis (the
  // cosine of the angle to the axis). The ideal image point is
  // focal * (u, v) / z.
  void ToLensFrame(double sinPhi, double cosPhi, double sinTheta, double cosTheta, double* u, double* v,
                   double* z) const {
    const double sy = orientation.sinYaw, cy = orientation.cosYaw;
    const double sp = orientation.sinPolar, cp = orientation.cosPolar;
    const double sr = orientation.sinRoll, cr = orientation.cosRoll;
    const double w = sinTheta * sinPhi * sy + sinTheta * cosPhi * cy;
    const double y = sinTheta * sinPhi * cy - sinTheta * cosPhi * sy;
    const double x = cosTheta * sp - w * cp;
    *z = w * sp + cosTheta * cp;
    *u = sr * x - cr * y;
    *v = sr * y + cr * x;
  }
  // Back to the world from the lens frame, with (p, q) = (-u, v) / z of
  // ToLensFrame: the world vector is the direction scaled by 1 / z.
  void FromLensFrame(double p, double q, double world[3]) const {
    const double sy = orientation.sinYaw, cy = orientation.cosYaw;
    const double sp = orientation.sinPolar, cp = orientation.cosPolar;
    const double sr = orientation.sinRoll, cr = orientation.cosRoll;
    const double a = cr * p + sr * q;
    const double b = cr * q - sr * p;
    const double h = sp - b * cp;
    world[0] = h * cy - a * sy;
    world[1] = a * cy + h * sy;
    world[2] = b * sp + cp;
  }

  const TrigTables* tables = nullptr;
  TrigTableRef* firstRef = nullptr;
  TrigTableRef* secondRef = nullptr;
  LensProjection* projection = nullptr;
  double position[3] = {};
  LensOrientation orientation;
  double range[4] = {};
};

// The direction reached from (phi0, theta0) by moving the angular distance
// `distance` along `bearing` (0 heads toward theta = 0, positive bearings
// turn toward increasing longitude). Table trigonometry with exact fall-backs.
void RotateSphereAngles(const TrigTableRef* ref, double phi0, double theta0, double bearing, double distance,
                        double* phi, double* theta);
// The same with library trigonometry.
void RotateSphereAnglesExact(double phi0, double theta0, double bearing, double distance, double* phi,
                             double* theta);
// Direction of a vector (any length): phi in [-pi, pi], theta in [0, pi] for
// any non-zero vector.
void DirectionToSphere(const TrigTableRef* ref, double x, double y, double z, double* phi, double* theta);
